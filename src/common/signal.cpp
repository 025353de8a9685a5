/*
 * A one-way latch: the flag changes once under the mutex, and waiters test it under the same
 * mutex, so a close that comes before the wait is not missed.
 */
#include "common/signal.h"

namespace korvane {

bool Signal::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool Signal::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int Signal::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Signal::wait() const {
  std::unique_lock lock(mu_);
  // The mutex is released only inside the wait, so another thread that reads a raised count knows
  // this caller got that far.
  ++waiting_;
  cv_.wait(lock, [this] { return closed_; });
  --waiting_;
}

bool Signal::waitFor(std::chrono::nanoseconds limit) const {
  return waitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
}

bool Signal::waitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  ++waiting_;
  // Yields the flag itself, so a close seen right at the deadline still counts as closed.
  const bool closed = cv_.wait_until(lock, deadline, [this] { return closed_; });
  --waiting_;
  return closed;
}

}  // namespace korvane
