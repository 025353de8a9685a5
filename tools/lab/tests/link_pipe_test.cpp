#include "link_pipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace korvane::lab {
namespace {

constexpr int64_t kMs = 1'000'000;

LinkShape shapeOf(double rate, double delay, double jitter = 0, double loss = 0, bool reorder = false) {
  return LinkShape{rate, delay, jitter, loss, reorder};
}

TEST(LinkPipe, LonePacketLeavesAfterSerialisationPlusDelay) {
  // 1250 bytes at 10 Mbit/s take exactly 1 ms on the wire.
  LinkPipe pipe(1, shapeOf(10, 20));
  auto v = pipe.admit(5 * kMs, 1250);
  ASSERT_EQ(v.kind, PipeVerdict::Kind::kPass);
  EXPECT_EQ(v.releaseNs, 5 * kMs + 1 * kMs + 20 * kMs);

  LinkPipe unlimited(1, shapeOf(0, 20));
  EXPECT_EQ(unlimited.admit(5 * kMs, 1250).releaseNs, 25 * kMs);
}

TEST(LinkPipe, OverloadLeavesAtTheRateAndDropsTail) {
  // Offer twice the rate for one second of virtual time.
  const double rate = 8;  // Mbit/s: 1 MB/s, a 1000-byte packet every 1 ms
  LinkPipe pipe(1, shapeOf(rate, 5));
  int64_t limit = queueLimitBytes(pipe.shape());
  int64_t passedBytes = 0, drops = 0, lastRelease = 0;
  for (int64_t t = 0; t < 1000 * kMs; t += kMs / 2) {
    auto v = pipe.admit(t, 1000);
    if (v.kind == PipeVerdict::Kind::kQueueFull) {
      ++drops;
      continue;
    }
    ASSERT_EQ(v.kind, PipeVerdict::Kind::kPass);
    ASSERT_GE(v.releaseNs, lastRelease);
    if (lastRelease != 0) {
      EXPECT_EQ(v.releaseNs - lastRelease, kMs);  // back to back at the rate
    }
    lastRelease = v.releaseNs;
    passedBytes += 1000;
    ASSERT_LE(pipe.backlogBytes(t), limit);
  }
  // What passed is one second at the rate plus what the queue still holds.
  EXPECT_NEAR(static_cast<double>(passedBytes), 1e6 + static_cast<double>(limit), 2000);
  EXPECT_GT(drops, 0);
  // Once the queue has drained, packets pass again at once.
  auto v = pipe.admit(lastRelease, 1000);
  EXPECT_EQ(v.kind, PipeVerdict::Kind::kPass);
}

TEST(LinkPipe, QueueLimitFollowsRateAndDelay) {
  EXPECT_EQ(queueLimitBytes(shapeOf(0, 10)), INT64_MAX);
  EXPECT_EQ(queueLimitBytes(shapeOf(1, 1)), kMinQueueBytes);  // 50 ms at 1 Mbit/s is below the floor
  EXPECT_EQ(queueLimitBytes(shapeOf(80, 5)), 500'000);        // floor of 50 ms at 10 MB/s
  EXPECT_EQ(queueLimitBytes(shapeOf(80, 100)), 4'000'000);    // 4 x 100 ms at 10 MB/s
}

TEST(LinkPipe, LossIsBernoulliAtTheConfiguredRate) {
  for (double lossPct : {0.0, 1.0, 5.0, 50.0, 100.0}) {
    SCOPED_TRACE(lossPct);
    LinkPipe pipe(42, shapeOf(0, 0, 0, lossPct));
    const int n = 100'000;
    int lost = 0;
    for (int i = 0; i < n; ++i) lost += pipe.admit(i, 100).kind == PipeVerdict::Kind::kLost;
    double p = lossPct / 100;
    double sd = std::sqrt(p * (1 - p) / n);
    EXPECT_NEAR(static_cast<double>(lost) / n, p, 5 * sd + 1e-9);
  }
}

TEST(LinkPipe, SeedsMakeRunsRepeatable) {
  auto run = [](uint64_t seed) {
    LinkPipe pipe(seed, shapeOf(0, 10, 5, 10));
    std::vector<int64_t> out;
    for (int i = 0; i < 200; ++i) {
      auto v = pipe.admit(i * kMs, 100);
      out.push_back(v.kind == PipeVerdict::Kind::kPass ? v.releaseNs : -1);
    }
    return out;
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8));
}

TEST(LinkPipe, JitterStaysInItsBandAndKeepsOrderUnlessAsked) {
  for (bool reorder : {false, true}) {
    SCOPED_TRACE(reorder);
    LinkPipe pipe(3, shapeOf(0, 20, 5, 0, reorder));
    int64_t last = 0;
    int outOfOrder = 0;
    int64_t minExtra = INT64_MAX, maxExtra = INT64_MIN;
    for (int i = 0; i < 5000; ++i) {
      int64_t now = i * kMs;
      auto v = pipe.admit(now, 100);
      outOfOrder += v.releaseNs < last;
      last = std::max(last, v.releaseNs);
      minExtra = std::min(minExtra, v.releaseNs - now);
      maxExtra = std::max(maxExtra, v.releaseNs - now);
    }
    EXPECT_GE(minExtra, 15 * kMs);
    if (reorder) {
      EXPECT_GT(outOfOrder, 0);
      EXPECT_LE(maxExtra, 25 * kMs);
      EXPECT_LT(minExtra, 16 * kMs);  // the whole band is used
    } else {
      EXPECT_EQ(outOfOrder, 0);
      EXPECT_LE(maxExtra, 25 * kMs);  // holding a packet back never exceeds its predecessor's
    }
  }
}

TEST(LinkPipe, LiveChangeAppliesToLaterPacketsOnly) {
  LinkPipe pipe(1, shapeOf(0, 50));
  auto first = pipe.admit(0, 100);
  pipe.setShape(shapeOf(0, 10));
  auto second = pipe.admit(1 * kMs, 100);
  EXPECT_EQ(first.releaseNs, 50 * kMs);
  // The shorter delay cannot overtake the packet already on the line.
  EXPECT_EQ(second.releaseNs, 50 * kMs);
  auto later = pipe.admit(100 * kMs, 100);
  EXPECT_EQ(later.releaseNs, 110 * kMs);
}

TEST(ReleaseQueue, EarliestFirstTiesInPushOrderAndBounded) {
  ReleaseQueue queue(4);
  EXPECT_TRUE(queue.push(30, 1));
  EXPECT_TRUE(queue.push(10, 2));
  EXPECT_TRUE(queue.push(30, 3));
  EXPECT_TRUE(queue.push(20, 4));
  EXPECT_FALSE(queue.push(5, 5));
  std::vector<uint32_t> order;
  while (!queue.empty()) {
    order.push_back(queue.top().slot);
    queue.pop();
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 4, 1, 3}));
}

}  // namespace
}  // namespace korvane::lab
