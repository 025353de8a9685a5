// Signal: a channel that carries no values and is closed exactly once, used for
// stop, shutdown, "session done" and "notice received". Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace korvane {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Closes the signal; returns true only for the call that closed it.
  bool close();
  bool isClosed() const;

  // Blocks until closed.
  void wait() const;
  // Blocks until closed or `limit` passed; returns true when closed.
  bool waitFor(std::chrono::nanoseconds limit) const;
  bool waitUntil(std::chrono::steady_clock::time_point deadline) const;

  // How many callers are blocked in a wait now: lets a caller (or a test)
  // close the signal only once a waiter is really waiting.
  int waiting() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  mutable int waiting_ = 0;  // guarded by mu_
};

}  // namespace korvane
