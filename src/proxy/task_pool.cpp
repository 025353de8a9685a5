/*
 * Runs queued jobs on threads that stay for more work. run() queues a job and then wakes an idle
 * task or starts a new one; work() takes jobs until a wait times out or the pool stops. The queue,
 * counts and handles are shared under mu_, while jobs run outside it.
 */
#include "proxy/task_pool.h"

#include <algorithm>

namespace korvane {

taskPool::taskPool(std::string taskName, std::chrono::milliseconds idleExit)
    : name_(std::move(taskName)), idleExit_(idleExit) {}

taskPool::~taskPool() {
  std::vector<TaskHandle> handles;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Swapped out so that the dropped jobs are destroyed after mu_ is released.
    dropped.swap(jobs_);
    handles = handles_;
  }
  wake_.notify_all();
  for (const TaskHandle& handle : handles) handle.wait();
}

void taskPool::run(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // The new job is already in the queue. With 2 idle tasks, a second waiting job is still covered
  // and a third starts a task. Comparing with the whole queue matters because idle_ falls only
  // once a woken task has the lock again.
  if (idle_ >= jobs_.size()) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  std::erase_if(handles_, [](const TaskHandle& handle) { return handle.finished(); });
  ++alive_;
  handles_.push_back(safeGo(name_, [this] { work(); }));
}

size_t taskPool::tasks() {
  std::lock_guard lock(mu_);
  return alive_;
}

void taskPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      wake_.wait_for(lock, idleExit_, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Decided under the lock, so a job queued just as the wait times out is still taken.
      if (stopping_ || jobs_.empty()) {
        --alive_;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

}  // namespace korvane
