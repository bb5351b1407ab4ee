// SPDX-License-Identifier: MIT
#pragma once
// The worker pool behind AppHandle::spawn.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace corvellan::shell {

// Detached worker threads, started on first use (at most four) and never torn down: the
// process exits without joining them, so a task stuck on the network cannot keep the
// process alive. An exception escaping a task becomes one diagnostic line.
class WorkerPool {
 public:
  void spawn(std::function<void()> task);

 private:
  static constexpr int kMaxThreads = 4;
  void loop();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace corvellan::shell
