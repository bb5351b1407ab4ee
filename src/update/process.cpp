// SPDX-License-Identifier: MIT
#include "update/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/fd.h"
#include "common/spawn.h"
#include "common/system.h"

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
// the first in `kept` (when given) and dropping everything else.
void drain(int first, int second, std::string* kept, std::size_t limit) {
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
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

}  // namespace corvellan::update
