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

struct linkShape {
  double rate = 6.25e6;  // bytes per second (50 Mbit/s)
  double oneWay = 0.005;
  // Every answer's clock stamp but one in 50 is this much late, seconds: a
  // real link's delay seldom comes down to its lowest.
  double stampJitter = 0.0005;
  double buffer = 1;  // seconds of the rate the link holds; more is dropped
  double loss = 0;    // share of data packets the link loses by itself
  // Each packet's delay varies by up to this much either way, seconds; the
  // link keeps its order.
  double delayJitter = 0;
};

// One link and its peer. run() advances the clock by `seconds`: a probe
// every 20 ms, and packets while `placeMore(model, now)` says so. It returns
// the bytes the peer received over the last second of the run.
class oneLink {
 public:
  explicit oneLink(linkShape shape) : shape_(shape) {}

  template <typename Placer>
  double run(arrivalModel& model, double seconds, Placer placeMore) {
    uint64_t receivedAtLastSecond = received_;
    const int64_t last = step_ + static_cast<int64_t>(seconds * 1000);
    for (; step_ < last; ++step_) {
      const int64_t now = kT0 + step_ * kMs;
      deliver(model, now);
      if (step_ % 20 == 0) {
        model.probeSent(0, now);
        put(now, 50, true, rateProbe{.sentAt = now, .sentBytes = sent_ + 50});
      }
      while (placeMore(model, now)) {
        model.charge(0, kPacket);
        put(now, kPacket, false, rateProbe{});
      }
      if (step_ == last - 1000) receivedAtLastSecond = received_;
    }
    return static_cast<double>(received_ - receivedAtLastSecond);
  }

 private:
  struct pending {
    int64_t at;  // when it reaches the peer, or (answers) the sender
    rateEcho echo;
    bool probe;
    double bytes;
  };

  void put(int64_t now, double bytes, bool probe, rateProbe p) {
    sent_ += static_cast<uint64_t>(bytes);
    if (busyUntil_ - now > static_cast<int64_t>(shape_.buffer * 1e9)) return;
    // A fixed sequence of draws, so every run loses the same packets.
    random_ = random_ * 6364136223846793005ULL + 1442695040888963407ULL;
    if (!probe && static_cast<double>(random_ >> 11) / 9007199254740992.0 < shape_.loss) return;
    busyUntil_ = std::max(busyUntil_, now) + static_cast<int64_t>(bytes / shape_.rate * 1e9);
    wobble_ = wobble_ * 6364136223846793005ULL + 1442695040888963407ULL;
    const double wobble =
        shape_.delayJitter * (2 * static_cast<double>(wobble_ >> 11) / 9007199254740992.0 - 1);
    lastArrival_ = std::max(lastArrival_, busyUntil_ + static_cast<int64_t>((shape_.oneWay + wobble) * 1e9));
    const int64_t arrival = lastArrival_;
    forward_.push_back(pending{arrival, rateEcho{.probe = p}, probe, bytes});
  }

  void deliver(arrivalModel& model, int64_t now) {
    while (!forward_.empty() && forward_.front().at <= now) {
      pending f = forward_.front();
      forward_.pop_front();
      received_ += static_cast<uint64_t>(f.bytes);
      if (!f.probe) continue;
      const double late = answers_++ % 50 == 0 ? 0 : shape_.stampJitter;
      f.echo.receivedBytes = received_;
      f.echo.receivedAt = kPeerEpoch + f.at + static_cast<int64_t>(late * 1e9);
      f.at += static_cast<int64_t>(shape_.oneWay * 1e9);
      back_.push_back(f);
    }
    while (!back_.empty() && back_.front().at <= now) {
      model.answer(0, back_.front().echo, now);
      back_.pop_front();
    }
  }

  linkShape shape_;
  std::deque<pending> forward_;
  std::deque<pending> back_;
  int64_t step_ = 0;
  int64_t busyUntil_ = 0;  // when the last queued byte has been serialised
  int64_t lastArrival_ = 0;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  int answers_ = 0;
  uint64_t random_ = 1;
  uint64_t wobble_ = 1;  // the jitter's draws, apart from the losses'
};

// Packets while the model's queue is under `queue` seconds, as the scheduler
// places on a link it keeps at that queue.
auto heldAt(double queue) {
  return [queue](arrivalModel& model, int64_t now) {
    return model.arrivalDelay(0, kPacket, now) >= 0 && model.queueDelay(0) < queue;
  };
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
    const linkShape shape{.stampJitter = jitter};
    const double carried = oneLink(shape).run(model, 5, heldAt(kSchedQuickLinkQueue));
    EXPECT_GT(carried, 0.85 * shape.rate);
    EXPECT_GT(model.capacity(0), 0.85 * shape.rate);
    EXPECT_LT(model.capacity(0), 1.5 * shape.rate);
  }
}

// A link that only takes bursts (what spills past the quicker links in a
// sender's start, every 100 ms here) is never kept busy, and over the rate
// window it delivers a fraction of its rate, under the start guess of 10
// Mbit/s; between two answers it delivers the burst at the link's own rate.
// The model must learn that rate from the bursts, not hold the guess, whose
// queue for each burst (three times the real one on this 30 Mbit/s link)
// would send the rest of it to a slower link.
TEST(ArrivalModelTest, ALinkThatOnlyTakesBurstsLearnsItsRateFromThem) {
  arrivalModel model;
  const linkShape shape{.rate = 3.75e6, .oneWay = 0.100};
  int64_t nextBurst = 0;
  bool inBurst = false;
  oneLink(shape).run(model, 1.5, [&](arrivalModel& m, int64_t now) {
    if (!inBurst && now >= nextBurst) {
      inBurst = true;
      nextBurst = now + 100 * kMs;
    }
    inBurst = inBurst && m.arrivalDelay(0, kPacket, now) >= 0 && m.queueDelay(0) < 0.050;
    return inBurst;
  });
  EXPECT_GT(model.capacity(0), 0.8 * shape.rate);
  EXPECT_LT(model.capacity(0), 1.3 * shape.rate);
}

// A link that carries little of ours, whose delay varies by itself (a radio
// link's jitter): the probes show a queue now and then, and the model,
// corrected towards it, holds one too. That is no link kept busy by us, and
// its rate is what we sent. Taken for the link's capacity, it brought a
// 50 Mbit/s link with 8 ms of jitter to the least capacity within a second
// when only probes went there, and one with 20 ms of jitter to a few Mbit/s
// once a trickle of packets spilled there after a second of probes alone;
// such a link was then hardly used.
TEST(ArrivalModelTest, AJitteryLinkCarryingLittleKeepsItsCapacity) {
  struct row {
    double jitter;
    int packetEveryMs;  // 0: probes only
  };
  for (const row r : {row{0.008, 0}, row{0.020, 10}}) {
    SCOPED_TRACE(testing::Message() << "jitter " << r.jitter * 1000 << " ms, a packet every "
                                    << r.packetEveryMs << " ms");
    arrivalModel model;
    const linkShape shape{.rate = 6.25e6, .oneWay = 0.030, .delayJitter = r.jitter};
    oneLink link(shape);
    link.run(model, 1, [](arrivalModel&, int64_t) { return false; });
    int64_t nextPacket = 0;
    link.run(model, 3, [&](arrivalModel&, int64_t now) {
      if (r.packetEveryMs == 0 || now < nextPacket) return false;
      nextPacket = now + r.packetEveryMs * kMs;
      return true;
    });
    EXPECT_GE(model.capacity(0), kArrivalStartCapacity);
    // Used afterwards, it is learnt as any link is.
    link.run(model, 3, heldAt(0.020 + 2 * r.jitter));
    EXPECT_GT(model.capacity(0), 0.6 * shape.rate);
    EXPECT_LT(model.capacity(0), 1.3 * shape.rate);
  }
}

// A burst onto a link that was idle: the link drops what its buffer cannot
// hold, so the model holds more queue than the link shows, and the first
// answers' windows still begin before the burst, when no queue stood. That
// is no sign of a link that would take more: it delivered no more than
// before. Raised there, a 50 Mbit/s link's capacity doubled within 80 ms, and
// the model, draining its queue that fast, kept the link's buffer full.
TEST(ArrivalModelTest, ABurstTheLinkDropsDoesNotRaiseItsCapacity) {
  arrivalModel model;
  const linkShape shape{.rate = 6.25e6, .oneWay = 0.005, .stampJitter = 0.0002, .buffer = 0.050};
  oneLink link(shape);
  link.run(model, 2, heldAt(0.020));
  EXPECT_NEAR(model.capacity(0), shape.rate, 0.15 * shape.rate);
  link.run(model, 1, [](arrivalModel&, int64_t) { return false; });
  bool burst = true;
  link.run(model, 0.1, [&](arrivalModel& m, int64_t now) {
    if (!burst) return false;
    burst = m.arrivalDelay(0, kPacket, now) >= 0 && m.queueDelay(0) < 0.150;
    return burst;
  });
  EXPECT_LT(model.capacity(0), 1.3 * shape.rate);
}

// Each answer moves the model's queue half-way to what its probe saw, and
// shifts the queue recorded for the probes still on their way by the same
// amount. A probe that left while the model held no queue, answered after a
// correction took queue away, must not end up with a negative record: its
// answer (no queue on the link) would then add back a queue nothing placed.
TEST(ArrivalModelTest, ACorrectionNeverLeavesAProbeBelowNoQueue) {
  arrivalModel model;
  const double capacity = model.capacity(0);
  // The answer to the probe sent at `sentAt`, which met `queueMs` of queue.
  auto answer = [&](int64_t sentAt, int64_t at, int64_t queueMs = 0) {
    model.answer(0, rateEcho{.probe = rateProbe{.sentAt = sentAt}, .receivedBytes = 0,
                             .receivedAt = kPeerEpoch + sentAt + (5 + queueMs) * kMs}, at);
  };
  // An idle link answering at once: base delay and history.
  for (int64_t t = kT0; t <= kT0 + 200 * kMs; t += 20 * kMs) {
    model.probeSent(0, t);
    answer(t, t + 10 * kMs);
  }
  const int64_t t0 = kT0 + 300 * kMs;
  model.arrivalDelay(0, 0, t0);
  model.charge(0, 0.050 * capacity);
  model.probeSent(0, t0);  // records 50 ms
  const int64_t t1 = t0 + 60 * kMs;
  model.arrivalDelay(0, 0, t1);  // drained
  model.probeSent(0, t1);        // records none
  model.charge(0, 0.100 * capacity);
  answer(t0, t1 + 5 * kMs);  // saw no queue: the model takes 25 ms away
  const double afterFirst = model.queueDelay(0);
  EXPECT_NEAR(afterFirst, 0.075 - 0.005, 0.002);
  // It saw 20 ms of queue where the model, taking back what the correction
  // now says, would have held none: half of that is added.
  answer(t1, t1 + 26 * kMs, 20);
  EXPECT_NEAR(model.queueDelay(0), afterFirst - 0.021 + 0.010, 0.002);
}

// The byte counters of an answer are the peer's word: a peer that reports
// counts far apart (a broken or hostile one) must not overflow the model's
// arithmetic. Under the sanitizers an overflow fails this test.
TEST(ArrivalModelTest, CountersFarApartAreTakenWithoutOverflow) {
  arrivalModel model;
  constexpr uint64_t kHuge = (uint64_t{1} << 62) + (uint64_t{1} << 61);
  int64_t t = kT0;
  // The peer first claims far more received than was sent (a huge negative
  // count missing), then the sent count leaps (a huge positive one).
  for (int k = 0; k < 6; ++k, t += 20 * kMs) {
    model.probeSent(0, t);
    const uint64_t sent = k < 5 ? 0 : 2 * kHuge;
    model.answer(0, rateEcho{.probe = rateProbe{.sentAt = t, .sentBytes = sent}, .receivedBytes = kHuge,
                             .receivedAt = kPeerEpoch + t + 5 * kMs},
                 t + 10 * kMs);
  }
  EXPECT_GT(model.capacity(0), 0);
}

// A link that loses packets by itself loses two or more within one answer's
// window now and then, at whatever queue it holds: read as overflows, those
// set it a ceiling near that queue, which kept a lossy link far below the
// queue of the sound links beside it. Once the peer names the link lossy only
// many losses at once count, which a real overflow still shows.
TEST(ArrivalModelTest, ALossyLinkGetsACeilingOnlyFromARealOverflow) {
  struct row {
    const char* name;
    bool namedLossy;
    double buffer;     // seconds
    double heldQueue;  // seconds, the queue the scheduler keeps
    bool ceiling;
  };
  for (const row& c : {row{"1 % loss, not named lossy", false, 1, 0.030, true},
                       row{"1 % loss, named lossy", true, 1, 0.030, false},
                       row{"named lossy, overflowing its buffer", true, 0.020, 0.060, true}}) {
    SCOPED_TRACE(c.name);
    arrivalModel model;
    if (c.namedLossy) model.setLossy(0, kT0 + 3'600'000 * kMs);
    const linkShape shape{.oneWay = 0.030, .buffer = c.buffer, .loss = 0.01};
    oneLink(shape).run(model, 4, heldAt(c.heldQueue));
    EXPECT_EQ(model.ceiling(0) < 1e8, c.ceiling) << "ceiling " << model.ceiling(0);
  }
}

}  // namespace
}  // namespace korvane
