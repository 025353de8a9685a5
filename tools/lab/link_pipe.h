// One direction of an emulated link, as pure arithmetic on a clock the caller
// passes in (nanoseconds of a steady clock):
//
//   arrival -> Bernoulli loss -> drop-tail queue -> serialisation at the rate
//           -> delay line (delay + jitter) -> release
//
// admit() decides a packet's fate the moment it arrives and, when it passes,
// the instant it must leave. Because the link is FIFO, the queue's backlog is
// known from the last departure alone, so no per-packet state is kept here;
// the caller holds the packet until its release time (see ReleaseQueue).
//
// Not thread-safe: one owner (the emulator loop) calls everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "link_shape.h"

namespace korvane::lab {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Smallest drop-tail queue, so that a slow or delay-free link still absorbs a
// burst of a few dozen full-size packets.
inline constexpr int64_t kMinQueueBytes = 64 * 1024;
// Smallest queue, as time at the link rate.
inline constexpr int64_t kMinQueueNanos = 50'000'000;

// Drop-tail limit for a shape: twice the bandwidth-delay product of a path
// whose round trip is twice this link's delay, at least kMinQueueNanos of
// traffic and never below kMinQueueBytes.
int64_t queueLimitBytes(const LinkShape& shape);

struct PipeVerdict {
  enum class Kind { kPass, kLost, kQueueFull };
  Kind kind = Kind::kPass;
  int64_t releaseNs = 0;  // valid for kPass
};

class LinkPipe {
 public:
  explicit LinkPipe(uint64_t seed, LinkShape shape = {});

  // Takes effect for packets arriving from now on; packets already admitted
  // keep their release times.
  void setShape(const LinkShape& shape);
  const LinkShape& shape() const { return shape_; }

  PipeVerdict admit(int64_t nowNs, size_t bytes);

  // Bytes admitted but not yet serialised at `nowNs`.
  int64_t backlogBytes(int64_t nowNs) const;

 private:
  double uniform01();

  LinkShape shape_;
  int64_t queueLimit_ = 0;
  std::mt19937_64 rng_;
  int64_t lastDepartNs_ = 0;   // end of serialisation of the last admitted packet
  int64_t lastReleaseNs_ = 0;  // latest release time handed out
};

// Packets waiting for their release time, earliest first; ties leave in the
// order they were pushed, so a FIFO link stays FIFO. Storage is reserved up
// front: push() never allocates and fails when the queue is full.
class ReleaseQueue {
 public:
  struct Entry {
    int64_t releaseNs;
    uint64_t order;
    uint32_t slot;  // the caller's handle on the packet's bytes
  };

  explicit ReleaseQueue(size_t capacity);

  bool push(int64_t releaseNs, uint32_t slot);
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  // The earliest entry; only when not empty.
  const Entry& top() const { return heap_.front(); }
  void pop();

 private:
  std::vector<Entry> heap_;
  size_t capacity_;
  uint64_t nextOrder_ = 0;
};

}  // namespace korvane::lab
