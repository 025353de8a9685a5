// ClosableFd: a file descriptor that one thread may close while others are
// blocked in calls on it. Every call holds a Use for its duration; close() marks
// the descriptor closed, wakes every poller through an eventfd that stays
// readable from then on, and the last Use (or close itself, when nobody uses the
// descriptor) releases both descriptors. So no call ever touches a descriptor
// number that was released and perhaps reused by someone else.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/clock.h"
#include "common/error.h"

namespace korvane::linuxnet {

class ClosableFd {
 public:
  // Takes ownership of `fd` (already open); creates the wake-up eventfd.
  // On failure `fd` is closed and the error returned.
  static Result<void> adopt(ClosableFd& into, int fd);

  ClosableFd() = default;
  ~ClosableFd();  // closes; no call may be in progress any more
  ClosableFd(const ClosableFd&) = delete;
  ClosableFd& operator=(const ClosableFd&) = delete;

  // Holds the descriptor open while alive. Obtain it with use().
  class Use {
   public:
    Use(Use&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Use& operator=(Use&&) = delete;
    ~Use() {
      if (owner_ != nullptr) owner_->release();
    }
    int fd() const { return owner_->fd_; }

   private:
    friend class ClosableFd;
    explicit Use(ClosableFd* owner) : owner_(owner) {}
    ClosableFd* owner_;
  };

  // A Use, or nothing once close() has begun.
  std::optional<Use> use();

  // Waits until `events` are ready on the descriptor, the deadline passes or
  // close() is called. Returns the ready revents, 0 on time-out, or
  // socketClosedError() when closed. A deadline of SteadyTime::max() waits
  // without limit.
  Result<short> waitReady(const Use& use, short events, SteadyTime deadline) const;

  // Idempotent. Returns true for the call that closed.
  bool close();
  bool isClosed() const { return (state_.load(std::memory_order_acquire) & kClosedBit) != 0; }

 private:
  static constexpr uint64_t kClosedBit = 1;
  static constexpr uint64_t kOneUser = 2;

  void release();
  void releaseDescriptors();

  int fd_ = -1;
  int wakeFd_ = -1;
  // Bit 0: closed; the bits above: number of Uses alive.
  std::atomic<uint64_t> state_{kClosedBit};
};

}  // namespace korvane::linuxnet
