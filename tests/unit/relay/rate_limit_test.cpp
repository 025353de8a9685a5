#include <gtest/gtest.h>

#include "relay/token_bucket.h"

namespace korvane {
namespace {

const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);
constexpr std::array<uint8_t, 4> kA{192, 0, 2, 1};
constexpr std::array<uint8_t, 4> kB{192, 0, 2, 2};

TEST(TokenBucketTest, BurstThenRefillAtTheRate) {
  tokenBucket b(2, 3, t0);
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += b.take(t0) ? 1 : 0;
  EXPECT_EQ(taken, 3);
  EXPECT_FALSE(b.take(t0 + std::chrono::milliseconds(499)));
  EXPECT_TRUE(b.take(t0 + std::chrono::milliseconds(501)));
  // A long pause refills to the burst, not beyond.
  taken = 0;
  for (int i = 0; i < 10; ++i) taken += b.take(t0 + std::chrono::hours(1)) ? 1 : 0;
  EXPECT_EQ(taken, 3);
  // A clock that steps back neither refills nor breaks the bucket.
  EXPECT_FALSE(b.take(t0));
}

TEST(SourceLimiterTest, EachSourceHasItsOwnBucketUnderAGlobalOne) {
  sourceLimiter limiter({.perSourceRate = 1, .perSourceBurst = 2, .globalRate = 1, .globalBurst = 3}, t0);
  EXPECT_TRUE(limiter.allow(kA, t0));
  EXPECT_TRUE(limiter.allow(kA, t0));
  EXPECT_FALSE(limiter.allow(kA, t0));  // A's burst spent; the global bucket is not charged
  EXPECT_TRUE(limiter.allow(kB, t0));
  EXPECT_FALSE(limiter.allow(kB, t0));  // global burst spent
  EXPECT_TRUE(limiter.allow(kB, t0 + std::chrono::seconds(1)));
}

TEST(SourceLimiterTest, TableStaysBoundedAndForgetsIdleSources) {
  sourceLimiter limiter({.perSourceRate = 1, .perSourceBurst = 1, .globalRate = 1000, .globalBurst = 1000,
                         .maxSources = 2},
                        t0);
  EXPECT_TRUE(limiter.allow(kA, t0));
  EXPECT_TRUE(limiter.allow(kB, t0));
  // Both still limited: a third source finds no room.
  EXPECT_FALSE(limiter.allow({192, 0, 2, 3}, t0));
  EXPECT_EQ(limiter.sources(), 2u);
  // Once their buckets are full again they make room.
  EXPECT_TRUE(limiter.allow({192, 0, 2, 3}, t0 + std::chrono::seconds(2)));
  limiter.prune(t0 + std::chrono::seconds(10));
  EXPECT_EQ(limiter.sources(), 0u);
}

}  // namespace
}  // namespace korvane
