// SPDX-License-Identifier: MIT
#include "shell/worker_pool.h"

#include <thread>

#include "common/guard.h"
#include "shell/app_state.h"

namespace corvellan::shell {

// Runs tasks in the background: AppHandle::spawn makes the pool on first use, WorkerPool::spawn
// queues the task and adds a thread when none is idle, and loop() takes tasks in queue order and
// runs them with the mutex released.
void WorkerPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { loop(); }).detach();
    }
  }
  ready_.notify_one();
}

void WorkerPool::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    // The queue is tested before sleeping, so a notify sent before this thread got here is not
    // lost.
    ready_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    guarded("background task failed", task);
    task = nullptr;  // the task's captures go before the lock is taken again
    lock.lock();
  }
}

void AppHandle::spawn(std::function<void()> task) const {
  std::call_once(state_->pool_once, [this] { state_->pool = new WorkerPool(); });
  state_->pool->spawn(std::move(task));
}

}  // namespace corvellan::shell
