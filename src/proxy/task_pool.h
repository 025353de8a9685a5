// Named tasks that are kept for the next job instead of ending: starting a
// thread costs far more than a request takes on some systems, and a burst of
// new proxy connections would otherwise start one thread each. A job runs on
// an idle task when there is one, else on a new task; a task that waits
// longer than `idleExit` for work ends. There is no upper bound: every job
// in progress may block (dialling), so each has a task of its own.
//
// Thread-safe. The destructor drops jobs not yet started and waits for the
// running ones to finish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/task.h"

namespace korvane {

class taskPool {
 public:
  taskPool(std::string taskName, std::chrono::milliseconds idleExit);
  ~taskPool();
  taskPool(const taskPool&) = delete;
  taskPool& operator=(const taskPool&) = delete;

  void run(std::function<void()> job);
  // Tasks currently alive (running a job or idle).
  size_t tasks();

 private:
  void work();

  const std::string name_;
  const std::chrono::milliseconds idleExit_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;  // mu_
  size_t idle_ = 0;                         // mu_
  size_t alive_ = 0;                        // mu_
  bool stopping_ = false;                   // mu_
  std::vector<TaskHandle> handles_;         // mu_
};

}  // namespace korvane
