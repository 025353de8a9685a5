// The arrival model alone, over one link simulated in memory under a virtual
// clock (1 ms steps): a FIFO bottleneck, then the one-way delay; the peer
// answers every probe with its byte count and clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "bond/arrival_model.h"
#include "bond/sched.h"

namespace korvane {
namespace {

constexpr double kPacket = 1400;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kT0 = 1'000'000'000'000;
constexpr int64_t kPeerEpoch = 7'000'000'000'000;

struct heldLink {
  double rate = 6.25e6;  // bytes per second (50 Mbit/s)
  double oneWay = 0.005;
  // Every answer's clock stamp but one in 50 is this much late, seconds: a
  // real link's delay seldom comes down to its lowest.
  double stampJitter = 0.0005;
};

// Places packets on the link as the scheduler does on a quickest link it
// keeps short (only while the model's queue is under kSchedQuickLinkQueue),
// for `seconds`. Returns the rate the link carried over the last second,
// bytes per second; the model's capacity is left in `model`.
double runHeldShort(arrivalModel& model, const heldLink& shape, double seconds) {
  struct pending {
    int64_t at;  // when it reaches the peer, or (answers) the sender
    rateEcho echo;
    bool probe;
    double bytes;
  };
  std::deque<pending> forward;
  std::deque<pending> back;
  double busyUntil = 0;  // seconds since kT0
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t receivedAtLastSecond = 0;
  int answers = 0;
  const auto steps = static_cast<int64_t>(seconds * 1000);
  for (int64_t step = 0; step < steps; ++step) {
    const int64_t now = kT0 + step * kMs;
    const double t = static_cast<double>(step) / 1000;
    auto put = [&](double bytes, bool probe, rateProbe p) {
      sent += static_cast<uint64_t>(bytes);
      busyUntil = std::max(busyUntil, t) + bytes / shape.rate;
      const auto arrival = kT0 + static_cast<int64_t>((busyUntil + shape.oneWay) * 1e9);
      forward.push_back(pending{arrival, rateEcho{.probe = p}, probe, bytes});
    };
    while (!forward.empty() && forward.front().at <= now) {
      pending f = forward.front();
      forward.pop_front();
      received += static_cast<uint64_t>(f.bytes);
      if (!f.probe) continue;
      const double late = answers++ % 50 == 0 ? 0 : shape.stampJitter;
      f.echo.receivedBytes = received;
      f.echo.receivedAt = kPeerEpoch + f.at + static_cast<int64_t>(late * 1e9);
      f.at += static_cast<int64_t>(shape.oneWay * 1e9);
      back.push_back(f);
    }
    while (!back.empty() && back.front().at <= now) {
      model.answer(0, back.front().echo, now);
      back.pop_front();
    }
    if (step % 20 == 0) {
      model.probeSent(0, now);
      put(50, true, rateProbe{.sentAt = now, .sentBytes = sent + 50});
    }
    while (model.arrivalDelay(0, kPacket, now) >= 0 && model.queueDelay(0) < kSchedQuickLinkQueue) {
      model.charge(0, kPacket);
      put(kPacket, false, rateProbe{});
    }
    if (step == steps - 1000) receivedAtLastSecond = received;
  }
  return static_cast<double>(received - receivedAtLastSecond);
}

// A quickest link that the scheduler keeps at a short queue is never kept
// busy, so the model learns its capacity only by raising it while it holds
// more queue than the link shows. The link's delay seldom falls to its
// lowest, so it always shows a little queue; the model must still find the
// link's rate, whatever it guessed first, and not the guess plus the share
// that each answer's correction frees.
TEST(ArrivalModelTest, ALinkHeldAtAShortQueueStillShowsItsCapacity) {
  for (const double jitter : {0.0, 0.0005, 0.0015}) {
    SCOPED_TRACE(testing::Message() << "answers late by " << jitter * 1000 << " ms");
    arrivalModel model;
    const heldLink shape{.stampJitter = jitter};
    const double carried = runHeldShort(model, shape, 5);
    EXPECT_GT(carried, 0.85 * shape.rate);
    EXPECT_GT(model.capacity(0), 0.85 * shape.rate);
    EXPECT_LT(model.capacity(0), 1.5 * shape.rate);
  }
}

}  // namespace
}  // namespace korvane
