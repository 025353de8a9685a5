// Arrival-order placement driven over links simulated in memory under a
// virtual clock (100 µs steps, no sockets, threads or sleeping).
//
// Each link is a FIFO bottleneck: packets queue, serialise at the link's rate,
// then reach the peer one one-way delay later; a drop-tail limit bounds the
// queue. The sender offers 1400-byte ordered packets at a steady load and
// places each with pick(..., now). Every 20 ms it sends a rate probe on every
// link through the same queue; the peer answers each probe with its own byte
// count and clock, and the answer comes back after the one-way delay. A
// housekeeping observe runs every 10 ms, as in a running session, so the
// send-rate rule has what it needs whenever it is in charge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "bond/sched.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr double kPacket = 1400;  // sealed size of a data packet
constexpr double kProbeBytes = 50;
constexpr double kPingBytes = 100;
constexpr int64_t kPingSeq = -2;
constexpr int kStepsPerSecond = 10000;
constexpr int kProbeEverySteps = kStepsPerSecond / 50;     // 20 ms
constexpr int kObserveEverySteps = kStepsPerSecond / 100;  // 10 ms
constexpr int kBucketsPerSecond = 10;                      // statistics per 100 ms
constexpr int kStepsPerBucket = kStepsPerSecond / kBucketsPerSecond;
const SteadyTime kT0 = SteadyTime{} + 1000s;
// The peer's steady clock has its own epoch.
constexpr int64_t kPeerEpochNs = 7'000'000'000'000;

struct LinkShape {
  double mbit;
  double oneWay;          // seconds, each way
  double queueLimit = 0;  // bytes; 0 = one second of the rate
};

enum class Rule { arrival, sendRate, equalSplit, shortQueue };

// The queue cap of Rule::shortQueue, seconds.
constexpr double kShortQueue = 0.010;

struct SimSetup {
  std::vector<LinkShape> links;
  double load = 0.9;  // offered, as a fraction of the summed rates
  // For the first `burstSeconds` of every `burstEvery` seconds the sender
  // offers `burstLoad` instead (0: a steady load), as a sender that stalled
  // and catches up.
  double burstLoad = 0;
  double burstSeconds = 0;
  double burstEvery = 1;
  double seconds = 30;
  Rule rule = Rule::arrival;
  bool peerAnswers = true;
  // false: the sent counts in probes leave out what the bottleneck dropped, so
  // the model never sees an overflow and learns no ceiling.
  bool probesShowDrops = true;
  // Every other probe counts this many of the bytes sent before it short, as
  // a sender whose tasks send at once may count a batch only after a probe
  // that followed it on the wire; the next probe counts them.
  uint64_t probeCountLag = 0;
  // A small packet placed by fastLane every this many milliseconds (0: none),
  // as a ping or a game's packet beside the load.
  int pingEveryMs = 0;
  // Link `downLink` loses everything placed on it during [downFrom, downTo).
  int downLink = -1;
  double downFrom = 0;
  double downTo = 0;
  double measureFrom = 10;  // seconds; ordering is judged on packets sent later
  // Feed a second scheduler the same calls through the overloads without `now`
  // and count the choices where the two differ.
  bool compareOldRule = false;
};

struct LinkStats {
  std::vector<double> placed;      // data bytes placed, per bucket
  std::vector<uint64_t> drops;     // packets dropped at the bottleneck, per bucket
  std::vector<double> queueDelay;  // queue in seconds summed over 1 ms samples, per bucket
  double modelCapacity = 0;        // bytes per second, at the end
  double modelCeiling = 0;         // seconds, at the end
};

struct Result {
  std::vector<LinkStats> links;
  uint64_t measured = 0;   // data packets sent after measureFrom and delivered
  uint64_t late = 0;       // of those, arrived after a higher-numbered one
  uint64_t lateBy1ms = 0;  // ... more than 1 ms after it
  double latest = 0;       // seconds, the most any packet came after a higher-numbered one
  std::vector<double> pingDelays;  // seconds, each measured fastLane packet's one-way delay
  uint64_t pickMismatches = 0;
  uint64_t laneMismatches = 0;
  uint64_t compared = 0;
  uint64_t shed = 0;     // packets the short-queue rule dropped before any link
  uint64_t offered = 0;  // packets the sender had to place
  bool answering = false;

  double lateBy1msFraction() const { return measured ? double(lateBy1ms) / double(measured) : 1; }

  template <typename T>
  static double sumIn(const std::vector<T>& v, double from, double to) {
    double sum = 0;
    const size_t last = std::min(v.size(), size_t(to * kBucketsPerSecond));
    for (size_t b = size_t(from * kBucketsPerSecond); b < last; ++b) sum += double(v[b]);
    return sum;
  }
  // Data bytes placed on link i in [from, to) seconds, and its share of all.
  double placedIn(size_t i, double from, double to) const { return sumIn(links[i].placed, from, to); }
  double share(size_t i, double from, double to) const {
    double all = 0;
    for (size_t k = 0; k < links.size(); ++k) all += placedIn(k, from, to);
    return all > 0 ? placedIn(i, from, to) / all : 0;
  }
  double dropsIn(size_t i, double from, double to) const { return sumIn(links[i].drops, from, to); }
  // Mean queue of link i in [from, to), seconds.
  double meanQueueIn(size_t i, double from, double to) const {
    return sumIn(links[i].queueDelay, from, to) / ((to - from) * 1000);
  }
};

double totalRate(const std::vector<LinkShape>& links) {
  double sum = 0;
  for (const auto& l : links) sum += l.mbit * 125000;
  return sum;
}

SteadyTime at(int64_t step) { return kT0 + std::chrono::microseconds(step * (1000000 / kStepsPerSecond)); }

int64_t nanos(double seconds) { return static_cast<int64_t>(seconds * 1e9 + 0.5); }

Result simulate(const SimSetup& s) {
  struct InFlight {
    double arrival;  // seconds since the start, at the peer
    double bytes;
    int64_t seq;  // -1 for a probe, kPingSeq for a small packet placed by fastLane
    double sentAt;
    rateProbe probe;
  };
  struct Echo {
    double arrival;  // at the sender
    rateEcho echo;
  };
  struct SimLink {
    double rate = 0;  // bytes per second
    double oneWay = 0;
    double limit = 0;      // bytes
    double busyUntil = 0;  // when the last queued byte has been serialised
    uint64_t sentBytes = 0;
    uint64_t droppedBytes = 0;
    uint64_t receivedBytes = 0;  // the peer's count
    std::deque<InFlight> forward;
    std::deque<Echo> back;
    double queueAt(double t) const { return std::max(0.0, busyUntil - t); }
  };

  const size_t n = s.links.size();
  std::vector<SimLink> links;
  for (const auto& shape : s.links) {
    const double rate = shape.mbit * 125000;
    SimLink& l = links.emplace_back();
    l.rate = rate;
    l.oneWay = shape.oneWay;
    l.limit = shape.queueLimit > 0 ? shape.queueLimit : rate;
  }
  const int64_t steps = static_cast<int64_t>(s.seconds * kStepsPerSecond);
  const size_t buckets = static_cast<size_t>(s.seconds * kBucketsPerSecond) + 1;
  Result out;
  out.links.resize(n);
  for (auto& st : out.links) {
    st.placed.assign(buckets, 0);
    st.drops.assign(buckets, 0);
    st.queueDelay.assign(buckets, 0);
  }

  linkSched sched(static_cast<int>(n), kT0);
  linkSched oldRule(static_cast<int>(n), kT0);
  std::vector<linkView> views(n);
  std::vector<std::pair<double, int64_t>> arrivals;  // (arrival, seq) of measured packets
  double budget = 0;
  int64_t seq = 0;
  size_t roundRobin = 0;
  const double offered = s.load * totalRate(s.links);

  auto down = [&](size_t i, double t) { return int(i) == s.downLink && t >= s.downFrom && t < s.downTo; };
  // Puts `bytes` on link i at time t: queued for the peer, dropped at a full
  // queue, or lost while the link is silent. The sender counts it either way.
  auto place = [&](size_t i, double t, double bytes, int64_t number, const rateProbe& probe) {
    SimLink& l = links[i];
    l.sentBytes += static_cast<uint64_t>(bytes);
    if (down(i, t)) return;
    if (l.queueAt(t) * l.rate + bytes > l.limit) {
      l.droppedBytes += static_cast<uint64_t>(bytes);
      ++out.links[i].drops[size_t(t * kBucketsPerSecond)];
      return;
    }
    l.busyUntil = std::max(l.busyUntil, t) + bytes / l.rate;
    l.forward.push_back(InFlight{l.busyUntil + l.oneWay, bytes, number, t, probe});
  };
  auto refreshViews = [&](double t) {
    for (size_t i = 0; i < n; ++i) {
      views[i] = linkView{.enabled = true,
                          .alive = true,
                          .rtt = 2 * links[i].oneWay + links[i].queueAt(t),
                          .loss = 0,
                          .bytesUp = links[i].sentBytes};
    }
  };

  for (int64_t step = 0; step < steps; ++step) {
    const SteadyTime now = at(step);
    const double t = double(step) / kStepsPerSecond;
    const size_t bucket = size_t(step / kStepsPerBucket);

    // What reached the peer, and the answers that reached the sender.
    for (size_t i = 0; i < n; ++i) {
      SimLink& l = links[i];
      while (!l.forward.empty() && l.forward.front().arrival <= t) {
        const InFlight f = l.forward.front();
        l.forward.pop_front();
        l.receivedBytes += static_cast<uint64_t>(f.bytes);
        if (f.seq >= 0) {
          if (f.sentAt >= s.measureFrom) arrivals.emplace_back(f.arrival, f.seq);
        } else if (f.seq == kPingSeq) {
          if (f.sentAt >= s.measureFrom) out.pingDelays.push_back(f.arrival - f.sentAt);
        } else if (s.peerAnswers) {
          const rateEcho echo{.probe = f.probe,
                              .receivedBytes = l.receivedBytes,
                              .receivedAt = kPeerEpochNs + nanos(f.arrival)};
          l.back.push_back(Echo{f.arrival + l.oneWay, echo});
        }
      }
      while (!l.back.empty() && l.back.front().arrival <= t) {
        sched.noteAnswer(int(i), l.back.front().echo, now);
        l.back.pop_front();
      }
    }

    if (step % kObserveEverySteps == 0) {
      refreshViews(t);
      sched.observe(views, now);
      if (s.compareOldRule) oldRule.observe(views, now);
    }

    if (step % kProbeEverySteps == 0) {
      for (size_t i = 0; i < n; ++i) {
        const SimLink& l = links[i];
        uint64_t counted = s.probesShowDrops ? l.sentBytes : l.sentBytes - l.droppedBytes;
        if (step / kProbeEverySteps % 2 == 1) counted -= std::min(counted, s.probeCountLag);
        const rateProbe probe = sched.probeSent(int(i), now, counted);
        place(i, t, kProbeBytes, -1, probe);
      }
    }

    if (s.pingEveryMs > 0 && step % (s.pingEveryMs * (kStepsPerSecond / 1000)) == 0) {
      const eligibleList eligible = eligiblePaths(views);
      const int lane = sched.fastLane(views, eligible, kPingBytes, now);
      if (lane >= 0) place(size_t(lane), t, kPingBytes, kPingSeq, rateProbe{});
    }

    const bool burst = s.burstLoad > 0 && std::fmod(t, s.burstEvery) < s.burstSeconds;
    budget += (burst ? s.burstLoad * totalRate(s.links) : offered) / kStepsPerSecond;
    while (budget >= kPacket) {
      budget -= kPacket;
      refreshViews(t);
      const eligibleList eligible = eligiblePaths(views);
      int chosen = -1;
      switch (s.rule) {
        case Rule::arrival:
          chosen = sched.pick(views, eligible, kPacket, kNoLink, now);
          break;
        case Rule::sendRate:
          chosen = sched.pick(views, eligible, kPacket, kNoLink);
          break;
        case Rule::equalSplit:
          chosen = int(roundRobin++ % n);
          break;
        case Rule::shortQueue:
          // Before the first answer the model knows no link: placed as usual.
          chosen = sched.pickShort(views, eligible, kPacket, now, kShortQueue);
          if (chosen == -1) chosen = sched.pick(views, eligible, kPacket, kNoLink, now);
          break;
      }
      ++out.offered;
      if (chosen == kSchedShed) {
        ++out.shed;
        continue;
      }
      if (s.compareOldRule) {
        ++out.compared;
        if (oldRule.pick(views, eligible, kPacket, kNoLink) != chosen) ++out.pickMismatches;
        if (sched.fastLane(views, eligible, kPacket, now) != oldRule.fastLane(views, eligible))
          ++out.laneMismatches;
      }
      EXPECT_GE(chosen, 0);
      if (chosen < 0) return out;
      out.links[chosen].placed[bucket] += kPacket;
      place(size_t(chosen), t, kPacket, seq++, rateProbe{});
    }

    if (step % (kStepsPerSecond / 1000) == 0) {
      for (size_t i = 0; i < n; ++i) {
        out.links[i].queueDelay[bucket] += links[i].queueAt(t);
      }
    }
  }

  // A packet is late when some higher-numbered one reached the peer before
  // it; how late, against the earliest such one.
  std::sort(arrivals.begin(), arrivals.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  double earliestHigher = 1e18;
  for (const auto& [when, number] : arrivals) {
    if (when > earliestHigher) {
      ++out.late;
      out.latest = std::max(out.latest, when - earliestHigher);
      if (when - earliestHigher > 0.001) ++out.lateBy1ms;
    }
    earliestHigher = std::min(earliestHigher, when);
  }
  out.measured = arrivals.size();
  for (size_t i = 0; i < n; ++i) {
    out.links[i].modelCapacity = sched.modelCapacity(int(i));
    out.links[i].modelCeiling = sched.modelCeiling(int(i));
  }
  out.answering = sched.answering();
  return out;
}

// Fast, middle and slow links whose delays rise as their rates do: striping a
// stream over them packet by packet reorders it unless each packet goes where
// it arrives first.
const std::vector<LinkShape> kThreeLinks = {{20, 0.005}, {30, 0.015}, {50, 0.030}};

std::vector<LinkShape> withLabQueues(std::vector<LinkShape> links) {
  for (auto& l : links) l.queueLimit = std::max(0.050 * l.mbit * 125000, 65536.0);
  return links;
}

testing::Message describe(const Result& r, double from, double to) {
  testing::Message m;
  m << "late " << r.late << " (" << r.lateBy1ms << " by over 1 ms, at most " << r.latest * 1000 << " ms) of "
    << r.measured << "; ";
  for (size_t i = 0; i < r.links.size(); ++i) {
    m << "link " << i << ": share " << r.share(i, from, to) << ", model capacity " << r.links[i].modelCapacity
      << " B/s, drops " << r.dropsIn(i, from, to) << ", mean queue " << r.meanQueueIn(i, from, to) * 1000
      << " ms; ";
  }
  return m;
}

TEST(ArrivalSimTest, SplitFollowsCapacityAndKeepsOrder) {
  // 0.9 x the summed rates. Arrival order fills the quick links first: the
  // 5 ms and 15 ms links run full, with standing queues of 25 and 15 ms that
  // bring their arrival up to the 30 ms link's, and the slow link carries the
  // remaining 40 Mbit/s. So the shares are 20/90, 30/90 and 40/90 of the load
  // (0.222, 0.333, 0.444), not 0.2, 0.3 and 0.5.
  //
  // Ordering, over packets sent after 10 s: by arrival 24 % reach the peer
  // behind a higher-numbered packet, none by more than 0.5 ms (four packet
  // times at this load; the model's estimates are that close, not exact).
  // The send-rate rule leaves 67 % late and an equal split 60 %, nearly all
  // by over 5 ms: packets on the 30 ms link are overtaken by ones sent after
  // them on the 5 ms link.
  const SimSetup s{.links = kThreeLinks, .load = 0.9, .seconds = 30};
  const Result r = simulate(s);
  SCOPED_TRACE(describe(r, 10, 30));
  const std::vector<double> expectedShare = {20.0 / 90, 30.0 / 90, 40.0 / 90};
  for (size_t i = 0; i < s.links.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "link " << i);
    EXPECT_NEAR(r.share(i, 10, 30), expectedShare[i], 0.02);
  }
  // The links kept busy show their rate to the model.
  for (size_t i = 0; i < 2; ++i) {
    const double rate = s.links[i].mbit * 125000;
    EXPECT_NEAR(r.links[i].modelCapacity, rate, 0.15 * rate) << "link " << i;
  }
  EXPECT_GT(r.measured, 150000u);
  EXPECT_LT(r.lateBy1msFraction(), 0.001);

  for (const Rule rule : {Rule::sendRate, Rule::equalSplit}) {
    SimSetup other = s;
    other.rule = rule;
    other.seconds = 15;
    const Result o = simulate(other);
    SCOPED_TRACE(testing::Message() << (rule == Rule::sendRate ? "send-rate rule: " : "equal split: ")
                                    << describe(o, 10, 15));
    EXPECT_GT(o.lateBy1msFraction(), 0.4);
  }
}

// Near full load the model must hold steady: capacities right on every link
// (the slow one runs without a standing queue, so only the growth steps and
// the backlog corrections set it) and queues no longer than the delays they
// even out.
//
// Each answer moves the backlog half-way to the queue its probe saw, against
// the model queue recorded when that probe left. Without shifting the
// recorded queue of the probes still in flight by each correction, those
// answers apply it again (with 20 ms probes and a 60 ms round trip, three
// times over) and the loop overshoots: at 0.97 load the queues swung by
// hundreds of milliseconds.
TEST(ArrivalSimTest, NearFullLoadStaysSteady) {
  for (const double load : {0.9, 0.97}) {
    SCOPED_TRACE(testing::Message() << "load " << load);
    const SimSetup s{.links = kThreeLinks, .load = load, .seconds = 20};
    const Result r = simulate(s);
    SCOPED_TRACE(describe(r, 10, 20));
    for (size_t i = 0; i < s.links.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "link " << i);
      const double rate = s.links[i].mbit * 125000;
      EXPECT_NEAR(r.links[i].modelCapacity, rate, 0.15 * rate);
      EXPECT_LT(r.meanQueueIn(i, 10, 20), 0.040);
    }
    EXPECT_LT(r.lateBy1msFraction(), 0.001);
  }
}

// A probe that counts a batch short is no overflow: the next one counts it,
// and the bytes missing in all never rise. Judging each window between two
// answers alone read the batch as lost there, and learnt ceilings far below
// the buffers (a few milliseconds) on links that never dropped a packet.
TEST(ArrivalSimTest, ABatchCountedLateIsNoOverflow) {
  const Result r = simulate(SimSetup{.links = kThreeLinks, .load = 0.9, .seconds = 10, .probeCountLag = 6000});
  SCOPED_TRACE(describe(r, 5, 10));
  for (size_t i = 0; i < r.links.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "link " << i);
    EXPECT_EQ(r.dropsIn(i, 0, 10), 0);
    EXPECT_GE(r.links[i].modelCeiling, 1e9);
  }
}

// The quickest link keeps a short queue for bulk packets only (here, where
// matching the slowest link would ask 75 ms of it): a small packet beside a
// bulk load still takes the earliest arrival, the quickest link behind its
// short queue (5 ms + about kSchedQuickLinkQueue), not a slower link that
// would take 40 ms or more.
TEST(ArrivalSimTest, SmallPacketsBesideABulkLoadTakeTheQuickestLink) {
  const std::vector<LinkShape> wide = {{50, 0.005}, {30, 0.040}, {20, 0.080}};
  const Result r = simulate(SimSetup{.links = wide, .load = 0.9, .seconds = 15, .pingEveryMs = 10});
  SCOPED_TRACE(describe(r, 10, 15));
  ASSERT_GT(r.pingDelays.size(), 400u);
  std::vector<double> delays = r.pingDelays;
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[delays.size() / 2], 0.005 + kSchedQuickLinkQueue + 0.002);
  EXPECT_LT(delays[delays.size() * 95 / 100], 0.005 + kSchedQuickLinkQueue + 0.004);
}

TEST(ArrivalSimTest, OverloadSpillsOntoSlowLinksOnceCeilingsAreLearnt) {
  // 1.1 x the summed rates into drop-tail queues: 50 ms of the rate on the
  // middle and slow links, 64 KiB (26 ms) on the fast one. By arrival time
  // alone the fast link's queue fills first and stays full while the others
  // still have room, so it takes the drops: with the losses hidden from the
  // model (no ceiling is learnt) the slow link never drops and the fast link
  // takes 90 % of them or more. Once answers show the fast link overflowing,
  // its ceiling holds it below the limit and the surplus waits on the slower
  // links until they overflow too. (A ceiling of 23 ms is below the 25 ms
  // that matching the slow link asks of the fast one: from then on it keeps a
  // short queue while the others have room.)
  std::vector<LinkShape> links = withLabQueues(kThreeLinks);
  links[0].queueLimit = 65536;
  const Result learnt = simulate(SimSetup{.links = links, .load = 1.1, .seconds = 30});
  const Result blind =
      simulate(SimSetup{.links = links, .load = 1.1, .seconds = 30, .probesShowDrops = false});
  SCOPED_TRACE(testing::Message() << "with ceilings: " << describe(learnt, 10, 30));
  SCOPED_TRACE(testing::Message() << "losses hidden: " << describe(blind, 10, 30));

  const double blindAll = blind.dropsIn(0, 10, 30) + blind.dropsIn(1, 10, 30) + blind.dropsIn(2, 10, 30);
  EXPECT_GT(blind.dropsIn(0, 10, 30), 0.8 * blindAll);
  EXPECT_EQ(blind.dropsIn(2, 10, 30), 0);

  EXPECT_LT(learnt.dropsIn(0, 10, 30), blind.dropsIn(0, 10, 30));
  for (size_t i = 1; i < links.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "link " << i);
    EXPECT_GT(learnt.dropsIn(i, 10, 30), 100);
    EXPECT_GT(learnt.meanQueueIn(i, 10, 30), blind.meanQueueIn(i, 10, 30) + 0.001);
  }
  EXPECT_GT(learnt.meanQueueIn(2, 10, 30), blind.meanQueueIn(2, 10, 30) + 0.005);
}

TEST(ArrivalSimTest, OverloadOverAWideDelaySpreadStaysWithinTheReorderWait) {
  // Links of 5, 40 and 80 ms whose buffers hold four times their delay (at
  // least 50 ms), overloaded as a sender that has not yet found the bond's
  // rate overloads them. Once the fast link's ceiling is learnt, the surplus
  // goes to the slower links by arrival time until every one of them is full,
  // and the slow link's 320 ms buffer would put its packets far behind the
  // fast link's: beyond the longest a peer waits for a hole (200 ms), so they
  // would be given up and come after all. The slow links take packets only
  // while they land within kSchedMaxArrivalSpread of the fast link's, and
  // still carry a share. It takes the model's own view of the slow link to be
  // right too: that link's probes come back after about half a second, and
  // each answer must still find the model's queue at its sending.
  std::vector<LinkShape> links = {{50, 0.005}, {30, 0.040}, {20, 0.080}};
  for (auto& l : links) l.queueLimit = std::max(0.050, 4 * l.oneWay) * l.mbit * 125000;
  const Result r = simulate(SimSetup{.links = links, .load = 1.1, .seconds = 20});
  SCOPED_TRACE(describe(r, 10, 20));
  EXPECT_LT(r.latest, 0.200);
  EXPECT_GT(r.share(2, 10, 20), 0.10);
  EXPECT_GT(r.share(1, 10, 20), 0.20);
}

TEST(ArrivalSimTest, BurstsLeavingTheQuickestLinkDoNotPileOntoASmallSlowLink) {
  // A 5 Mbit/s link 50 ms away beside 50 Mbit/s links 5 and 10 ms away,
  // buffers of four times the delay (at least 50 ms). The quickest link keeps
  // a short queue (matching 50 ms would ask 45 of its 50 ms buffer). The
  // sender offers 0.8 of the sum, and 1.6 for 0.1 s in every 0.5 s, as one
  // that stalled and catches up. What leaves the quickest link goes to
  // another only where it lands by kSchedSlowLinkSlack after the slow link's
  // own delay: up to the spread instead, the small slow link took each burst
  // into a queue of 80 ms on average, and its packets came up to 206 ms
  // behind higher-numbered ones, longer than a peer waits for a hole.
  std::vector<LinkShape> links = {{5, 0.050}, {50, 0.005}, {50, 0.010}};
  for (auto& l : links) l.queueLimit = std::max(0.050, 4 * l.oneWay) * l.mbit * 125000;
  const Result r = simulate(SimSetup{
      .links = links, .load = 0.8, .burstLoad = 1.6, .burstSeconds = 0.1, .burstEvery = 0.5, .seconds = 20});
  SCOPED_TRACE(describe(r, 10, 20));
  EXPECT_LT(r.meanQueueIn(0, 10, 20), 0.045);
  EXPECT_LT(r.latest, 0.150);
  EXPECT_GT(r.share(0, 10, 20), 0.015);
}

TEST(ArrivalSimTest, AnOverloadBeyondEveryLinksRoomStaysOffTheSmallSlowLink) {
  // The links of the test above under a sender that keeps offering more than
  // they carry, as a delay-based sender does once bursts released by the
  // peer's reorder buffer make it overestimate the bond's rate. With the
  // quickest link kept short and the others at their limits, the surplus
  // goes to the quickest link up to its ceiling, then overflows: the small
  // slow link stays at its slack. Taken by the spread instead, that link's
  // queue stood at 105 ms and its packets came up to 102 ms behind
  // higher-numbered ones, a hold of the whole stream at every packet of it.
  std::vector<LinkShape> links = {{5, 0.050}, {50, 0.005}, {50, 0.010}};
  for (auto& l : links) l.queueLimit = std::max(0.050, 4 * l.oneWay) * l.mbit * 125000;
  for (const double load : {1.15, 1.3}) {
    const Result r = simulate(SimSetup{.links = links, .load = load, .seconds = 20});
    SCOPED_TRACE(testing::Message() << "load " << load << ": " << describe(r, 10, 20));
    EXPECT_LT(r.meanQueueIn(0, 10, 20), kSchedSlowLinkSlack + 0.015);
    EXPECT_LT(r.latest, 0.060);
    EXPECT_GT(r.share(0, 10, 20), 0.02);
  }
}

TEST(ArrivalSimTest, AQueueCapKeepsEveryLinkShortAndShedsOnlyTheExcess) {
  // The rule of the latency strategies. Below the links' sum nothing is shed,
  // yet no link queues much more than the cap (arrival order alone holds 25 ms
  // on the fast link); above it, about the excess is shed before any link,
  // and no link's buffer overflows.
  const std::vector<LinkShape> links = withLabQueues(kThreeLinks);
  const Result under = simulate(SimSetup{.links = links, .load = 0.9, .seconds = 20, .rule = Rule::shortQueue});
  const Result over = simulate(SimSetup{.links = links, .load = 1.2, .seconds = 20, .rule = Rule::shortQueue});
  SCOPED_TRACE(testing::Message() << "at 0.9: shed " << under.shed << " of " << under.offered << "; "
                                  << describe(under, 5, 20));
  SCOPED_TRACE(testing::Message() << "at 1.2: shed " << over.shed << " of " << over.offered << "; "
                                  << describe(over, 5, 20));
  EXPECT_LT(double(under.shed), 0.01 * double(under.offered));
  const double overShed = double(over.shed) / double(over.offered);
  EXPECT_GT(overShed, 0.10);
  EXPECT_LT(overShed, 0.25);  // the excess is 1/6
  for (size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "link " << i);
    EXPECT_LT(under.meanQueueIn(i, 5, 20), kShortQueue + 0.004);
    EXPECT_LT(over.meanQueueIn(i, 5, 20), kShortQueue + 0.004);
    EXPECT_EQ(over.dropsIn(i, 5, 20), 0);
  }
}

TEST(ArrivalSimTest, SilentLinkLosesTrafficAndRegainsIt) {
  // Each link in turn goes silent from 5 s to 8 s (everything placed on it
  // vanishes). At 0.6 x the summed rates all three carry data before.
  for (int down = 0; down < 3; ++down) {
    SCOPED_TRACE(testing::Message() << "link " << down << " silent");
    const SimSetup s{.links = kThreeLinks,
                     .load = 0.6,
                     .seconds = 12,
                     .downLink = down,
                     .downFrom = 5,
                     .downTo = 8,
                     .measureFrom = 1};
    const Result r = simulate(s);
    SCOPED_TRACE(describe(r, 9, 12));
    const size_t d = size_t(down);
    EXPECT_GT(r.share(d, 3, 5), 0.1);
    // Stale within half a second of going silent.
    EXPECT_EQ(r.placedIn(d, 5.5, 8), 0);
    // Back to the share it had before within a second of answering again.
    EXPECT_NEAR(r.share(d, 9, 12), r.share(d, 3, 5), 0.05);
  }
}

TEST(ArrivalSimTest, PeerThatNeverAnswersKeepsTheSendRateRule) {
  // The sender probes all along but no answer ever comes: pick and fastLane
  // with `now` must choose exactly as the overloads without it, packet by
  // packet, in a steady phase and while the links' queues overflow.
  for (const double load : {0.6, 1.1}) {
    SCOPED_TRACE(testing::Message() << "load " << load);
    const SimSetup s{.links = withLabQueues(kThreeLinks),
                     .load = load,
                     .seconds = 5,
                     .peerAnswers = false,
                     .compareOldRule = true};
    const Result r = simulate(s);
    EXPECT_FALSE(r.answering);
    EXPECT_GT(r.compared, 10000u);
    EXPECT_EQ(r.pickMismatches, 0u);
    EXPECT_EQ(r.laneMismatches, 0u);
    // The send-rate rule did spread the load, so the comparison saw more
    // than one link chosen.
    for (size_t i = 0; i < s.links.size(); ++i) EXPECT_GT(r.placedIn(i, 1, 5), 0) << "link " << i;
  }
}

}  // namespace
}  // namespace korvane
