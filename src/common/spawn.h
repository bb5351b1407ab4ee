// SPDX-License-Identifier: MIT
#pragma once
// How every program the shell starts begins: an argument vector (never a shell), the
// standard streams it is given, no other descriptor of the shell (files under /proc,
// sockets, /dev/urandom, … would otherwise leak into it and what it starts), an empty
// signal mask and SIGPIPE at its default (the starting thread may block or ignore them).

#include <spawn.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvellan {

// What the child's standard streams are: kKeep leaves the shell's own, kNull is the null
// device, any other value is a descriptor of the shell made that stream.
struct ChildStreams {
  static constexpr int kKeep = -1;
  static constexpr int kNull = -2;
  int in = kKeep;
  int out = kKeep;
  int err = kKeep;
};

class SpawnSetup {
 public:
  // `new_session`: the child leads a session of its own, detached from the shell's
  // terminal and process group.
  SpawnSetup(const ChildStreams& streams, bool new_session);
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup();

  // 0, or the errno value of the step that failed.
  int error() const { return error_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int error_ = 0;
};

// The variables the AppImage runtime sets for the shell it starts from the image: the
// image file, its mount point, the working directory and argv[0] of that start.
inline constexpr std::string_view kImageVariables[] = {"APPIMAGE", "APPDIR", "OWD", "ARGV0"};

// The environment of a program the shell starts for the desktop (a URL launcher, and
// with it the user's browser): `environment` ("NAME=value" entries, e.g. environ)
// unchanged but for kImageVariables, which describe the shell's own image (a program
// that reads them would take that image for its own), and with `extra` set, added or
// replacing an entry of the same name.
std::vector<std::string> desktop_environment(char* const* environment,
                                             std::span<const std::pair<std::string, std::string>> extra = {});

// Starts `program` with `args` after it: from the search path when `search_path`, else
// the path as given. The child's pid, or the system's error text (a program that cannot
// be run, ENOENT or EACCES, is reported here).
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, const SpawnSetup& setup,
                    bool search_path, char* const* environment = nullptr);

}  // namespace corvellan
