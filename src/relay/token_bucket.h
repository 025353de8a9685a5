// Rate limits for work that outside input can trigger: answering hellos and
// trial-opening datagrams from addresses the relay does not know yet.
//
// sourceLimiter keeps one token bucket per source IPv4 address plus one
// bucket for all sources together, so neither one noisy source nor many
// (spoofed) sources can make the relay do unbounded work. Time is passed in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"

namespace korvane {

// A classic token bucket: `burst` tokens at most, refilled at `rate` per second.
// Starts full. Not thread-safe.
class tokenBucket {
 public:
  tokenBucket(double rate, double burst, SteadyTime now) : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

  // Takes one token if there is one.
  bool take(SteadyTime now);
  // True when the bucket has refilled completely (nothing to remember).
  bool full(SteadyTime now) const;

 private:
  double level(SteadyTime now) const;

  double rate_;
  double burst_;
  double tokens_;
  SteadyTime last_;
};

struct limiterSettings {
  double perSourceRate = 4;    // per second, per source address
  double perSourceBurst = 20;
  double globalRate = 200;     // per second, all sources together
  double globalBurst = 400;
  size_t maxSources = 4096;    // buckets remembered at once
};

// Thread-safe: one mutex guards the buckets; taken alone.
class sourceLimiter {
 public:
  explicit sourceLimiter(const limiterSettings& settings, SteadyTime now = steadyNow());

  // Whether the source may have one more unit of work now. Refused when its own
  // bucket or the global bucket is empty, or when no bucket can be made for a
  // new source (the table is full of sources that are still being limited).
  bool allow(const std::array<uint8_t, 4>& ip, SteadyTime now);

  // Forgets sources whose buckets are full again.
  void prune(SteadyTime now);
  size_t sources() const;

 private:
  static uint32_t keyOf(const std::array<uint8_t, 4>& ip);

  const limiterSettings settings_;
  mutable std::mutex mu_;
  tokenBucket global_;                               // guarded by mu_
  std::unordered_map<uint32_t, tokenBucket> perSource_;  // guarded by mu_
};

}  // namespace korvane
