// SPDX-License-Identifier: MIT
#include "opener/launch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/guard.h"
#include "common/spawn.h"
#include "common/system.h"

extern char** environ;

namespace corvellan::opener {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWaiterThreadName = "open-launcher-wait";
constexpr size_t kWaiterStackSize = 64 * 1024;

// The meeting point of the launching thread and one waiter thread. The launching thread
// either hands over a process to reap or closes the handoff empty.
struct Handoff {
  std::mutex mutex;
  std::condition_variable ready;
  bool closed = false;
  std::optional<pid_t> pid;

  void close(std::optional<pid_t> handed) {
    {
      std::lock_guard lock(mutex);
      closed = true;
      pid = handed;
    }
    ready.notify_one();
  }
};

void* wait_for_launcher(void* arg) {
  std::shared_ptr<Handoff> handoff(std::move(*static_cast<std::shared_ptr<Handoff>*>(arg)));
  delete static_cast<std::shared_ptr<Handoff>*>(arg);
  // The kernel keeps 15 bytes of a thread name.
  const std::string name(kWaiterThreadName.substr(0, 15));
  pthread_setname_np(pthread_self(), name.c_str());

  std::optional<pid_t> pid;
  guarded("launcher waiter failed", [&] {
    std::unique_lock lock(handoff->mutex);
    handoff->ready.wait(lock, [&] { return handoff->closed; });
    pid = handoff->pid;
  });
  if (pid) {
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return nullptr;
}

// Starts a detached waiter thread with a 64 KiB stack.
Result<std::shared_ptr<Handoff>> start_waiter() {
  auto handoff = std::make_shared<Handoff>();
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) {
    return unexpected("failed to start launcher waiter thread: " + os_error(err));
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_attr_setstacksize(&attr, kWaiterStackSize);
  auto* arg = new std::shared_ptr<Handoff>(handoff);
  pthread_t thread;
  if (err == 0) err = pthread_create(&thread, &attr, wait_for_launcher, arg);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete arg;
    return unexpected("failed to start launcher waiter thread: " + os_error(err));
  }
  return handoff;
}

// Closes the handoff empty unless a process was handed over, so the waiter always ends.
class HandoffGuard {
 public:
  explicit HandoffGuard(std::shared_ptr<Handoff> handoff) : handoff_(std::move(handoff)) {}
  ~HandoffGuard() {
    if (handoff_) handoff_->close(std::nullopt);
  }
  void hand_over(pid_t pid) {
    handoff_->close(pid);
    handoff_.reset();
  }
  HandoffGuard(const HandoffGuard&) = delete;
  HandoffGuard& operator=(const HandoffGuard&) = delete;

 private:
  std::shared_ptr<Handoff> handoff_;
};

// Starts the launcher in a new session with its standard streams on /dev/null, no
// other descriptor, and the desktop's environment (desktop_environment) with its extra
// entries. Returns the child's pid or the system's error.
Result<pid_t> start(const Launcher& launcher) {
  const ChildStreams null_streams{ChildStreams::kNull, ChildStreams::kNull, ChildStreams::kNull};
  // A new session detaches the launcher from our terminal and process group.
  const SpawnSetup setup(null_streams, /*new_session=*/true);
  std::vector<std::string> env_storage = desktop_environment(environ, launcher.extra_env);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return spawn(launcher.program, launcher.args, setup, /*search_path=*/true, envp.data());
}

}  // namespace

Result<void> run_launchers(const std::vector<Launcher>& launchers) {
  LaunchErrors errors;
  for (const Launcher& launcher : launchers) {
    auto waiter = start_waiter();
    if (!waiter) {
      errors.start_failed(waiter.error());
      continue;
    }
    HandoffGuard guard(std::move(*waiter));

    auto pid = start(launcher);
    if (!pid) {
      errors.start_failed(pid.error());
      continue;
    }
    const auto started = Clock::now();
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(*pid, &status, WNOHANG);
      if (r < 0) {
        if (errno == EINTR) continue;
        return unexpected("failed to wait for launcher " + command_line(launcher) + ": " +
                          os_error(errno));
      }
      if (r == *pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        ExitStatus exit = WIFSIGNALED(status) ? ExitStatus{ExitStatus::Kind::kSignaled, WTERMSIG(status)}
                                              : ExitStatus{ExitStatus::Kind::kExited, WEXITSTATUS(status)};
        errors.launcher_failed(launcher, exit);
        break;
      }
      const auto elapsed = Clock::now() - started;
      if (elapsed >= kLaunchGracePeriod) {
        // Still running: it has the URL. Its waiter reaps it whenever it ends.
        guard.hand_over(*pid);
        return {};
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(kLaunchGracePeriod - elapsed, kPollInterval));
    }
  }
  return unexpected(errors.final_error());
}

Result<void> open_with_default_handler(std::string_view target, std::string_view activation_token) {
  static const bool under_wsl = [] {
    std::ifstream in("/proc/sys/kernel/osrelease");
    std::string release;
    std::getline(in, release);
    return is_wsl_kernel(release);
  }();
  const char* wslenv = std::getenv("WSLENV");
  auto launchers = launcher_list(target, under_wsl, wslenv ? wslenv : "");
  if (!activation_token.empty()) {
    for (auto& launcher : launchers) {
      for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        launcher.extra_env.emplace_back(name, std::string(activation_token));
      }
    }
  }
  return run_launchers(launchers);
}

}  // namespace corvellan::opener
