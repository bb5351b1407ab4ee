// SPDX-License-Identifier: MIT
#include "common/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/system.h"

// Turns a choice of standard streams into posix_spawn file actions and attributes, then starts
// programs with them. A constructor has no return value, so SpawnSetup keeps the first error
// number it meets, and spawn starts nothing while that number is not 0. desktop_environment
// returns owned strings, whereas spawn takes a null-terminated pointer array, so a caller has to
// build that array over the strings and keep both alive for the call.
extern char** environ;

namespace corvellan {
namespace {

int stream_action(posix_spawn_file_actions_t* actions, int source, int target) {
  if (source == ChildStreams::kKeep) return 0;
  if (source == ChildStreams::kNull) {
    return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                            0);
  }
  return posix_spawn_file_actions_adddup2(actions, source, target);
}

// The variable name of a "NAME=value" entry (the whole entry when it has no '=').
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> desktop_environment(char* const* environment,
                                             std::span<const std::pair<std::string, std::string>> extra) {
  std::vector<std::string> env;
  for (char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = variable_name(*entry);
    bool left_out = false;
    // Whole names are compared, so "APPDIR_X=1" stays although it begins with APPDIR.
    for (std::string_view image_variable : kImageVariables) left_out = left_out || name == image_variable;
    for (const auto& [extra_name, value] : extra) left_out = left_out || name == extra_name;
    if (!left_out) env.emplace_back(*entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

SpawnSetup::SpawnSetup(const ChildStreams& streams, bool new_session) {
  // Both objects are initialised before any step that can fail, since the destructor destroys both
  // whatever error_ holds.
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  // The child carries out the actions in the order added, so a later stream can copy an earlier
  // one: with err = 1, standard error goes where the new standard output goes.
  int e = stream_action(&actions_, streams.in, STDIN_FILENO);
  if (e == 0) e = stream_action(&actions_, streams.out, STDOUT_FILENO);
  if (e == 0) e = stream_action(&actions_, streams.err, STDERR_FILENO);
  // Closing comes last: the dup2 sources above may be descriptors from 3 upwards and must still be
  // open when they are copied.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The mask and the default set stored below take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  if (e == 0) e = posix_spawnattr_setflags(&attributes_, flags);
  if (e == 0) e = posix_spawnattr_setsigmask(&attributes_, &empty);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attributes_, &defaults);
  error_ = e;
}

SpawnSetup::~SpawnSetup() {
  posix_spawnattr_destroy(&attributes_);
  posix_spawn_file_actions_destroy(&actions_);
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const SpawnSetup& setup,
                    bool search_path, char* const* environment) {
  if (setup.error() != 0) return unexpected(os_error(setup.error()));
  std::vector<char*> argv;
  // Two more than args: the program name as argv[0] and the closing null pointer.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  char* const* env = environment ? environment : environ;
  const int e = search_path
                    ? posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), env)
                    : posix_spawn(&pid, program.c_str(), setup.actions(), setup.attributes(), argv.data(), env);
  // posix_spawn returns its error number, so errno is not consulted.
  if (e != 0) return unexpected(os_error(e));
  return pid;
}

}  // namespace corvellan
