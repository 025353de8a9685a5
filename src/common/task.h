// Named background tasks. Every background thread of the program starts here:
// a failure escaping the task is written to the log as
// "PANIC in <name>: <message>\n<stack trace>" and only that task ends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/signal.h"

namespace korvane {

// Lets the starter wait for the task's end when it needs to (tasks are
// detached threads; most starters never wait, as shutdown does not join them).
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<Signal> done) : done_(std::move(done)) {}
  // True when the task has ended (or the handle is empty).
  bool finished() const { return !done_ || done_->isClosed(); }
  void wait() const {
    if (done_) done_->wait();
  }
  bool waitFor(std::chrono::nanoseconds limit) const { return !done_ || done_->waitFor(limit); }

 private:
  std::shared_ptr<Signal> done_;
};

TaskHandle safeGo(std::string name, std::function<void()> task);

// Adds a function every task thread runs after its task and before it
// announces its end: libraries with per-thread caches release them here, so a
// waiter that saw the end (and may exit the process) leaves nothing behind.
// Adding the same function twice keeps one entry.
void addTaskThreadCleanup(void (*cleanup)());

// Runs `body` as the entry task's guarded section: a failure escaping it is
// logged as "PANIC in main: <message>", shown in the "stopped unexpectedly"
// message box, then the orderly end set by setMainFailureEnd runs (it ends
// the process as the normal shutdown does); without one the function returns
// 0. Otherwise returns body's result.
int runMainGuarded(const std::function<int()>& body);

// What runMainGuarded does after a failure once background tasks exist:
// stop what runs and end the process without returning through main (whose
// static destructors would pull objects away under running tasks). Set by
// the entry task before it starts them; an empty function clears it.
void setMainFailureEnd(std::function<void()> end);

// The stack recorded when the exception being handled on this thread was
// thrown (empty when none was recorded); used by the failure reports.
std::string currentExceptionTrace();

}  // namespace korvane
