/*
 * Buckets refill lazily: no timer runs, and level() works out the tokens from the time since the
 * last update. allow() finds or makes the source's bucket, then spends from it and from the global
 * one, all under the mutex. A full bucket behaves like a new one, so forgetting it changes no
 * later decision.
 */
#include "relay/token_bucket.h"

#include <algorithm>
#include <chrono>

namespace korvane {

double tokenBucket::level(SteadyTime now) const {
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  if (elapsed <= 0) return tokens_;
  // At rate 4 and burst 20, 18 tokens become 19 after a quarter second and stop at 20 after one
  // second.
  return std::min(burst_, tokens_ + elapsed * rate_);
}

bool tokenBucket::take(SteadyTime now) {
  tokens_ = level(now);
  // Never moves backwards, or an out-of-order `now` would let the same interval be credited twice.
  if (now > last_) last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool tokenBucket::full(SteadyTime now) const { return level(now) >= burst_; }

sourceLimiter::sourceLimiter(const limiterSettings& settings, SteadyTime now)
    : settings_(settings), global_(settings.globalRate, settings.globalBurst, now) {}

uint32_t sourceLimiter::keyOf(const std::array<uint8_t, 4>& ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) | (uint32_t{ip[2]} << 8) | ip[3];
}

bool sourceLimiter::allow(const std::array<uint8_t, 4>& ip, SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = perSource_.find(keyOf(ip));
  if (it == perSource_.end()) {
    if (perSource_.size() >= settings_.maxSources) {
      std::erase_if(perSource_, [&](const auto& entry) { return entry.second.full(now); });
      if (perSource_.size() >= settings_.maxSources) return false;
    }
    it = perSource_.emplace(keyOf(ip), tokenBucket(settings_.perSourceRate, settings_.perSourceBurst, now)).first;
  }
  // The source's own bucket first: a source over its limit must not drain the
  // global bucket that everyone else shares.
  if (!it->second.take(now)) return false;
  // If this refuses, the source's own token stays spent.
  return global_.take(now);
}

void sourceLimiter::prune(SteadyTime now) {
  std::lock_guard lock(mu_);
  std::erase_if(perSource_, [&](const auto& entry) { return entry.second.full(now); });
}

size_t sourceLimiter::sources() const {
  std::lock_guard lock(mu_);
  return perSource_.size();
}

}  // namespace korvane
