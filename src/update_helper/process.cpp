// SPDX-License-Identifier: MIT
#include "update_helper/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

#include "common/fd.h"
#include "common/spawn.h"
#include "common/system.h"
#include "askpass/askpass.h"

namespace corvellan::update {
namespace {

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return unexpected(os_error(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Starts the command found on PATH, in the shell's session (plain sudo may ask on the
// shell's terminal). The child's ends of any pipes are the caller's to close afterwards.
Result<pid_t> start(const Command& command, const ChildStreams& streams) {
  return spawn(command.program, command.args, SpawnSetup(streams, /*new_session=*/false), /*search_path=*/true);
}

Result<ExitStatus> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(os_error(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Reads both descriptors until each reaches its end, keeping at most `limit` bytes of
// the first in `kept` (when given) and dropping everything else. Meanwhile, whenever
// `extra` (when given) is readable, calls `on_extra`, and stops watching `extra` once it
// returns true.
void drain(int first, int second, std::string* kept, std::size_t limit, int extra = -1,
           const std::function<bool()>& on_extra = {}) {
  pollfd fds[3] = {{first, POLLIN, 0}, {second, POLLIN, 0}, {on_extra ? extra : -1, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      if (i == 0 && kept && kept->size() < limit)
        kept->append(buffer, std::min(static_cast<std::size_t>(n), limit - kept->size()));
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0 && on_extra()) fds[2].fd = -1;
  }
  explicit_bzero(buffer, sizeof buffer);
}

// Writes all of `data`. SIGPIPE is blocked on this thread while it writes, so a program
// that ends without reading makes the write fail with EPIPE instead of ending the shell;
// a SIGPIPE raised meanwhile is taken off this thread before the mask is restored.
int write_all(int fd, std::string_view data) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (error == EPIPE) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error;
}

// The parent of process `pid` (from /proc/PID/stat: the field after the command name in
// parentheses, which may itself hold parentheses), or 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) return 0;
  return parent;
}

// The environment for sudo: this process's, with SUDO_ASKPASS and the socket's variable
// set to the given values.
std::vector<std::string> askpass_environment(const std::string& helper, const std::string& socket_path) {
  const std::string askpass_key = "SUDO_ASKPASS=";
  const std::string socket_key = std::string(askpass::kSocketVariable) + "=";
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    if (!entry.starts_with(askpass_key) && !entry.starts_with(socket_key)) out.emplace_back(entry);
  }
  out.push_back(askpass_key + helper);
  out.push_back(socket_key + socket_path);
  return out;
}

// A socket listening at `name` in `dir`; a path too long for a socket address is bound
// through the directory's descriptor.
Result<UniqueFd> listen_in(const StagingDir& dir, std::string_view name) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return unexpected(os_error(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = dir.path_of(name);
  if (path.size() >= sizeof address.sun_path)
    path = "/proc/self/fd/" + std::to_string(dir.fd()) + "/" + std::string(name);
  if (path.size() >= sizeof address.sun_path) return unexpected(os_error(ENAMETOOLONG));
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd.get(), 4) != 0)
    return unexpected(os_error(errno));
  return fd;
}

// Answers one connection to `listener`: the password when the peer is a process of this
// user started by `program`, else nothing. True when the password was handed out.
bool answer(int listener, pid_t program, std::string_view password) {
  const UniqueFd client(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) return false;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid != geteuid() || parent_of(peer.pid) != program) return false;
  (void)write_all(client.get(), password);  // a helper that went away leaves sudo without it
  return true;
}

}  // namespace

Result<ExitStatus> run_with_shell_streams(const Command& command) {
  auto pid = start(command, {});
  if (!pid) return unexpected(pid.error());
  return wait_for(*pid);
}

Result<CapturedRun> run_capturing_output(const Command& command) {
  auto out = make_pipe();
  if (!out) return unexpected(out.error());
  auto err = make_pipe();
  if (!err) return unexpected(err.error());
  ChildStreams streams;
  streams.in = ChildStreams::kNull;
  streams.out = out->write.get();
  streams.err = err->write.get();
  auto pid = start(command, streams);
  out->write.reset();
  err->write.reset();
  if (!pid) return unexpected(pid.error());
  CapturedRun run;
  // Room for all of it at once: the output may be a password, and growing the text would
  // leave copies behind that nothing wipes.
  run.output.reserve(kCapturedOutputLimit);
  drain(out->read.get(), err->read.get(), &run.output, kCapturedOutputLimit);
  auto status = wait_for(*pid);
  if (!status) {
    explicit_bzero(run.output.data(), run.output.size());
    return unexpected(status.error());
  }
  run.status = *status;
  return run;
}

Result<ExitStatus> run_with_input(const Command& command, std::string_view input) {
  auto in = make_pipe();
  if (!in) return unexpected(in.error());
  auto out = make_pipe();
  if (!out) return unexpected(out.error());
  auto err = make_pipe();
  if (!err) return unexpected(err.error());
  ChildStreams streams;
  streams.in = in->read.get();
  streams.out = out->write.get();
  streams.err = err->write.get();
  auto pid = start(command, streams);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!pid) return unexpected(pid.error());
  const int write_error = write_all(in->write.get(), input);
  in->write.reset();  // end of input
  drain(out->read.get(), err->read.get(), nullptr, 0);
  auto status = wait_for(*pid);
  // A program that ended well did its work, whatever became of the rest of its input.
  if (status && *status == 0) return status;
  if (write_error != 0) return unexpected(os_error(write_error));
  return status;
}

Result<std::string> askpass_helper() {
  return program_beside(reinterpret_cast<const void*>(&askpass_helper), askpass::kHelperName);
}

Result<ExitStatus> run_with_askpass(const Command& command, const std::string& helper, const StagingDir& dir,
                                    std::string_view password) {
  auto listener = listen_in(dir, askpass::kSocketName);
  if (!listener) return unexpected(listener.error());
  const auto stop_listening = [&] {
    if (*listener) unlinkat(dir.fd(), std::string(askpass::kSocketName).c_str(), 0);
    listener->reset();
  };
  const std::vector<std::string> environment = askpass_environment(helper, dir.path_of(askpass::kSocketName));
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  auto out = make_pipe();
  if (!out) return unexpected(out.error());
  auto err = make_pipe();
  if (!err) return unexpected(err.error());
  ChildStreams streams;
  streams.in = ChildStreams::kNull;  // nothing for the installer to read
  streams.out = out->write.get();
  streams.err = err->write.get();
  auto pid = spawn(command.program, command.args, SpawnSetup(streams, /*new_session=*/false), /*search_path=*/true,
                   envp.data());
  out->write.reset();
  err->write.reset();
  if (!pid) {
    stop_listening();
    return unexpected(pid.error());
  }

  // Until both output streams end: their output dropped, the password handed out once.
  drain(out->read.get(), err->read.get(), nullptr, 0, listener->get(), [&] {
    if (!answer(listener->get(), *pid, password)) return false;
    stop_listening();
    return true;
  });
  stop_listening();
  return wait_for(*pid);
}

}  // namespace corvellan::update
