// SPDX-License-Identifier: MIT
#include "ui/restart_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"
#include "common/log.h"
#include "common/spawn.h"
#include "common/system.h"

extern char** environ;

namespace corvellan::ui {

using update::GoingBack;
using update::Verdict;
using update::WatchState;
using Clock = std::chrono::steady_clock;

namespace {

// Without a pidfd or inotify (an old kernel, a full watch table) the watch looks again
// this often.
constexpr std::chrono::milliseconds kLookAgain{100};
// The longest file of the data directory read back: a token, a version.
constexpr std::size_t kSmallFileLimit = 256;

std::string new_token() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Another source would do as well: the token tells this restart's proof from an
    // earlier one, it guards nothing.
    const auto now = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ getpid();
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(now >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// This process's environment with `name` set to `value`, or left out when `value` is
// nothing.
std::vector<std::string> environment_with(std::string_view name, const std::optional<std::string>& value) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.substr(0, text.find('=')) != name) env.emplace_back(text);
  }
  if (value) env.push_back(std::string(name) + "=" + *value);
  return env;
}

Result<pid_t> start(const std::string& program, const std::vector<std::string>& args,
                    const std::optional<std::string>& token) {
  const std::vector<std::string> env = environment_with(update::kRestartTokenVariable, token);
  std::vector<char*> pointers;
  for (const auto& entry : env) pointers.push_back(const_cast<char*>(entry.c_str()));
  pointers.push_back(nullptr);
  // A session of its own, the shell's standard streams and nothing else of the shell's,
  // as the plain relaunch.
  return spawn(program, args, SpawnSetup(ChildStreams{}, /*new_session=*/true), /*search_path=*/false,
               pointers.data());
}

// The first kSmallFileLimit bytes of `path`, not following a link; nothing when it cannot
// be read.
std::optional<std::string> read_small_file(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(kSmallFileLimit, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  return text;
}

// `text` as the file `name` of `dir`, whole or not at all: written beside it, then renamed
// over it.
Result<void> replace_file(const std::string& dir, std::string_view name, std::string_view text) {
  std::string temporary = dir + "/." + std::string(name) + "-XXXXXX";
  const UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd) return unexpected(os_error(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      unlink(temporary.c_str());
      return unexpected(os_error(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (rename(temporary.c_str(), (dir + "/" + std::string(name)).c_str()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    return unexpected(os_error(err));
  }
  return {};
}

// Whether `previous` still names the very file the installation kept.
Result<void> still_the_kept_file(const PreviousFile& previous) {
  struct stat st {};
  if (lstat(previous.path.c_str(), &st) != 0) return unexpected(previous.path + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != previous.device || st.st_ino != previous.inode ||
      st.st_ctim.tv_sec != previous.changed.tv_sec || st.st_ctim.tv_nsec != previous.changed.tv_nsec)
    return unexpected(previous.path + " is no longer the file the update kept");
  return {};
}

// The new process and what the watch has seen of it.
class Watch {
 public:
  Watch(const WatchedRestart& restart, std::string token)
      : restart_(restart), token_(std::move(token)), started_(restart.data_dir + "/" + std::string(update::kStartedFileName)) {
    // An earlier restart's proof must not count for this one.
    unlink(started_.c_str());
    notify_ = UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (notify_ && inotify_add_watch(notify_.get(), restart.data_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
      notify_.reset();
  }

  void start(const std::string& program, const std::vector<std::string>& args) {
    auto pid = ui::start(program, args, token_);
    if (!pid) {
      state_.spawn_error = pid.error();
      return;
    }
    pid_ = *pid;
    pidfd_ = UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  }

  // Waits until watch_verdict has an answer.
  void wait() {
    const auto deadline = Clock::now() + restart_.patience;
    while (true) {
      look();
      if (update::watch_verdict(state_) != Verdict::kWaiting) return;
      const auto now = Clock::now();
      if (now >= deadline) {
        state_.out_of_patience = true;
        return;
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      if (!pidfd_ || !notify_) wait = std::min(wait, kLookAgain);
      pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {notify_.get(), POLLIN, 0}};
      poll(fds, 2, static_cast<int>(wait.count()));
      drain_notifications();
    }
  }

  // A process still running after a failed start is asked to end with its whole process
  // group (the web engine's processes), then ended; one that ended takes what it left
  // behind with it. Then it is reaped.
  void stop() {
    if (pid_ <= 0) return;
    if (!state_.ended) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);  // in case it left its process group
      const auto deadline = Clock::now() + restart_.stop_grace;
      while (!ended_now() && Clock::now() < deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fd{pidfd_.get(), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(pidfd_ ? left.count() : std::min(left, kLookAgain).count()));
      }
    }
    // The process is a zombie at most (waited for without reaping): its group id is not
    // given to anyone else until it is reaped.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  const WatchState& state() const { return state_; }
  // The proof has done its work.
  void forget_proof() const { unlink(started_.c_str()); }

 private:
  void look() {
    if (!state_.proven) {
      const auto text = read_small_file(started_);
      state_.proven = text && *text == token_;
    }
    if (!state_.proven && pid_ > 0 && !state_.ended) ended_now();
  }

  // Whether the process has ended, noting how; it is left unreaped.
  bool ended_now() {
    if (state_.ended) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
      return false;
    using Kind = update::ProcessEnd::Kind;
    state_.ended = update::ProcessEnd{info.si_code == CLD_EXITED ? Kind::kExited : Kind::kSignalled, info.si_status};
    return true;
  }

  void drain_notifications() {
    if (!notify_) return;
    alignas(inotify_event) char buffer[4096];
    while (read(notify_.get(), buffer, sizeof buffer) > 0) {
    }
  }

  const WatchedRestart& restart_;
  std::string token_;
  std::string started_;
  UniqueFd notify_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  WatchState state_;
};

// Flushes the entries of the folder holding `path` (a rename in it) to the disk.
void sync_folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) fsync(fd.get());
}

// After a failed start: the previous file back at the installed path and started.
std::string go_back(const WatchedRestart& restart, const std::vector<std::string>& args, const std::string& cause) {
  const auto line = [&](GoingBack going_back, std::string_view detail = {}) {
    return update::rollback_line(restart.new_version, restart.old_version, cause, going_back, detail);
  };
  if (restart.owner == WatchedRestart::Owner::kPackageManager) return line(GoingBack::kReinstall);
  if (!restart.previous) return line(GoingBack::kNotRestored, restart.previous.error());
  if (auto same = still_the_kept_file(*restart.previous); !same) return line(GoingBack::kNotRestored, same.error());
  if (rename(restart.previous->path.c_str(), restart.installed_file.c_str()) != 0)
    return line(GoingBack::kNotRestored, os_error(errno));
  sync_folder_of(restart.installed_file);
  // Nothing to go back to from here: it runs without a token, as if the desktop had
  // started it.
  auto started = start(restart.installed_file, args, std::nullopt);
  if (!started) return line(GoingBack::kNotRestarted, started.error());
  return line(GoingBack::kWentBack);
}

}  // namespace

Result<PreviousFile> kept_previous_file(const std::string& installed_file) {
  PreviousFile previous{update::previous_file(installed_file)};
  struct stat st {};
  if (lstat(previous.path.c_str(), &st) != 0) return unexpected(previous.path + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return unexpected(previous.path + " is not a regular file");
  previous.device = st.st_dev;
  previous.inode = st.st_ino;
  previous.changed = st.st_ctim;
  return previous;
}

WatchReport restart_and_watch(const WatchedRestart& restart, const std::string& program,
                              const std::vector<std::string>& args) {
  Watch watch(restart, new_token());
  watch.start(program, args);
  watch.wait();
  watch.forget_proof();
  WatchReport report{update::watch_verdict(watch.state()), {}};
  switch (report.verdict) {
    case Verdict::kStarted:
      if (restart.previous && still_the_kept_file(*restart.previous) && unlink(restart.previous->path.c_str()) != 0)
        log_line("cannot remove the previous app " + restart.previous->path + ": " + os_error(errno));
      break;
    case Verdict::kFailed: {
      const std::string cause = update::failure_cause(watch.state(), restart.patience);
      watch.stop();
      // Remembered first: whatever happens next, the version is not installed again.
      if (auto kept = replace_file(restart.data_dir, update::kRolledBackFileName,
                                   update::rolled_back_text(restart.new_version));
          !kept)
        log_line("cannot remember the update to " + restart.new_version + " as rolled back: " + kept.error());
      report.line = go_back(restart, args, cause);
      log_line(report.line);
      break;
    }
    case Verdict::kEndedQuietly:
    case Verdict::kWaiting:
      break;
  }
  return report;
}

std::optional<std::string> rolled_back_version(const std::string& data_dir) {
  const auto text = read_small_file(data_dir + "/" + std::string(update::kRolledBackFileName));
  return text ? update::read_rolled_back(*text) : std::nullopt;
}

// --- the new process's half ---------------------------------------------------------------

namespace {

struct StartProof {
  bool armed = false;
  bool done = false;
  std::optional<std::string> token;
  std::optional<std::string> previous;
  std::optional<std::string> data_dir;
};

StartProof& start_proof() {
  static StartProof proof;
  return proof;
}

}  // namespace

void arm_start_proof(const std::optional<std::string>& installed_file, const std::optional<std::string>& data_dir) {
  StartProof& proof = start_proof();
  if (proof.armed) return;
  proof.armed = true;
  if (const char* token = std::getenv(std::string(update::kRestartTokenVariable).c_str()); token && *token)
    proof.token = token;
  if (installed_file) proof.previous = update::previous_file(*installed_file);
  proof.data_dir = data_dir;
}

void note_first_load_finished() {
  StartProof& proof = start_proof();
  if (!proof.armed || proof.done) return;
  proof.done = true;
  if (proof.token) {
    if (!proof.data_dir) return;  // nowhere to prove it: the restart was not watched
    if (auto written = replace_file(*proof.data_dir, update::kStartedFileName, *proof.token); !written)
      log_line("cannot tell the restarting process that this one started: " + written.error());
    return;
  }
  // Started by the desktop: nobody watches, and this version has proven it starts.
  if (proof.previous) {
    struct stat st {};
    if (lstat(proof.previous->c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(proof.previous->c_str());
  }
}

}  // namespace corvellan::ui
