/*
 * Computes when a packet leaves an emulated link, or that it is dropped, and keeps the passed ones
 * ordered by that time. LinkPipe needs only the end of the last transmission and the latest
 * release time, so the caller's clock must not run backwards between calls. The release time from
 * admit() is what a caller hands to ReleaseQueue, together with its own slot number.
 */
#include "link_pipe.h"

#include <algorithm>
#include <cmath>

namespace korvane::lab {

namespace {

int64_t millisToNanos(double ms) { return static_cast<int64_t>(std::llround(ms * 1e6)); }

double bytesPerSecond(const LinkShape& shape) { return shape.rateMbit * 1e6 / 8; }

// The standard heap functions keep the largest entry in front, so "later" as the ordering puts the
// earliest release there.
bool later(const ReleaseQueue::Entry& a, const ReleaseQueue::Entry& b) {
  if (a.releaseNs != b.releaseNs) return a.releaseNs > b.releaseNs;
  return a.order > b.order;
}

}  // namespace

// At 50 Mbit/s and 10 ms delay, four delays are 40 ms, so the 50 ms minimum applies: 6,250,000
// bytes/s times 0.05 s gives 312,500 bytes.
int64_t queueLimitBytes(const LinkShape& shape) {
  if (shape.rateMbit <= 0) return INT64_MAX;
  double seconds = std::max(static_cast<double>(kMinQueueNanos) / kNanosPerSecond,
                            4 * shape.delayMs / 1000);
  double bytes = bytesPerSecond(shape) * seconds;
  return std::max<int64_t>(kMinQueueBytes, static_cast<int64_t>(bytes));
}

LinkPipe::LinkPipe(uint64_t seed, LinkShape shape) : rng_(seed) { setShape(shape); }

void LinkPipe::setShape(const LinkShape& shape) {
  shape_ = shape;
  queueLimit_ = queueLimitBytes(shape);
}

double LinkPipe::uniform01() {
  // 53 random bits give every double in [0, 1) with a step of 2^-53.
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

int64_t LinkPipe::backlogBytes(int64_t nowNs) const {
  if (shape_.rateMbit <= 0 || lastDepartNs_ <= nowNs) return 0;
  return static_cast<int64_t>(static_cast<double>(lastDepartNs_ - nowNs) *
                              bytesPerSecond(shape_) / kNanosPerSecond);
}

PipeVerdict LinkPipe::admit(int64_t nowNs, size_t bytes) {
  if (shape_.lossPct > 0 && uniform01() * 100 < shape_.lossPct) {
    return {PipeVerdict::Kind::kLost, 0};
  }
  int64_t departNs = nowNs;
  if (shape_.rateMbit > 0) {
    // Only a packet that fits whole is taken. A lost or refused one returns before lastDepartNs_
    // moves, so it uses up no link time.
    if (backlogBytes(nowNs) + static_cast<int64_t>(bytes) > queueLimit_) {
      return {PipeVerdict::Kind::kQueueFull, 0};
    }
    auto serialise = static_cast<int64_t>(static_cast<double>(bytes) * kNanosPerSecond /
                                          bytesPerSecond(shape_));
    // Transmission starts when the link is free, or now if it is idle. At 50 Mbit/s, 1500 bytes
    // take 240,000 ns.
    departNs = std::max(nowNs, lastDepartNs_) + serialise;
    lastDepartNs_ = departNs;
  }
  int64_t delayNs = millisToNanos(shape_.delayMs);
  if (shape_.jitterMs > 0) {
    delayNs += millisToNanos(shape_.jitterMs * (2 * uniform01() - 1));
    // Jitter larger than the delay could otherwise release a packet before it has been sent.
    delayNs = std::max<int64_t>(0, delayNs);
  }
  int64_t releaseNs = departNs + delayNs;
  // Without reordering, a packet due at 22 ms after one due at 25 ms also waits until 25 ms, and
  // the queue's push order then settles the tie.
  if (!shape_.reorder) releaseNs = std::max(releaseNs, lastReleaseNs_);
  lastReleaseNs_ = std::max(lastReleaseNs_, releaseNs);
  return {PipeVerdict::Kind::kPass, releaseNs};
}

ReleaseQueue::ReleaseQueue(size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }

bool ReleaseQueue::push(int64_t releaseNs, uint32_t slot) {
  if (heap_.size() >= capacity_) return false;
  heap_.push_back({releaseNs, nextOrder_++, slot});
  std::push_heap(heap_.begin(), heap_.end(), later);
  return true;
}

void ReleaseQueue::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), later);
  heap_.pop_back();
}

}  // namespace korvane::lab
