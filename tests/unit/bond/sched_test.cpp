#include "bond/sched.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bond/sched_choose.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const SteadyTime kT0 = SteadyTime{} + 1000s;

linkView alive(double rtt) { return {true, true, rtt, 0, 0}; }

// IPv4 packet of `size` bytes (at least 40): protocol, source port, zero body.
Bytes ipPacket(uint8_t proto, uint16_t srcPort, size_t size) {
  Bytes p(std::max<size_t>(size, 40), 0);
  p[0] = 0x45;
  p[9] = proto;
  p[12] = 10, p[15] = 1;
  p[16] = 10, p[19] = 2;
  p[20] = static_cast<uint8_t>(srcPort >> 8);
  p[21] = static_cast<uint8_t>(srcPort);
  return p;
}

// A session's scheduling state, as the session holds it.
struct Harness {
  std::vector<linkView> links;
  linkSched sched;
  flowCache flows;
  std::mutex mu;

  explicit Harness(std::vector<linkView> l) : links(std::move(l)), sched(static_cast<int>(links.size()), kT0) {}
  schedContext ctx() { return {links, sched, flows, mu}; }
  int choose(const Bytes& pkt, schedStrategy s) { return choosePath(pkt, s, ctx()).link; }
};

// --- the self-test's scheduler simulation, with the links as plain views --------

struct SimCase {
  const char* name;
  std::optional<std::array<double, 2>> capacity;
  int rounds;
  size_t size;
  std::string kind;  // "udp", "oneflow", else 40 rotating TCP flows
  bool queue;
  double rtt0, rtt1;
  double min0, max0, min1, max1;  // bounds on the shares (exclusive below, -1 for none)
};

std::array<double, 2> schedulerSim(const SimCase& c) {
  Harness h({alive(c.rtt0), alive(c.rtt1)});
  if (c.capacity) {
    h.sched.setCapacity(0, (*c.capacity)[0]);
    h.sched.setCapacity(1, (*c.capacity)[1]);
    h.sched.setPrevAt(kT0 - 1s);
  }
  if (c.queue) h.sched.setMinRtt(0, c.rtt0 / 3);
  std::array<int, 2> count{};
  for (int i = 0; i < c.rounds; ++i) {
    int calls = 1;
    Bytes pkt;
    if (c.kind == "udp") {
      pkt = ipPacket(17, 5353, c.size);
    } else if (c.kind == "oneflow") {
      pkt = ipPacket(6, 443, c.size);
      calls = 8;
    } else {
      pkt = ipPacket(6, static_cast<uint16_t>(1024 + i % 40), c.size);
    }
    for (int k = 0; k < calls; ++k) {
      const int link = h.choose(pkt, schedStrategy::automatic);
      if (link >= 0) ++count[link];
    }
    if (i % 50 == 49) h.sched.observe(h.links, kT0 + std::chrono::milliseconds(i));
  }
  const double total = count[0] + count[1];
  if (total == 0) return {0, 0};
  return {count[0] / total, count[1] / total};
}

TEST(LinkSchedTest, SharesFollowWeightsAndDelays) {
  const std::array<double, 2> caps{4000000, 12000000};
  const SimCase cases[] = {
      {"equal links split evenly", std::nullopt, 5000, 1400, "auto", false, 0.09, 0.09, 0.4, 0.6, 0.4, 1},
      {"share follows capacity", caps, 6000, 1400, "auto", false, 0.08, 0.08, 0.18, 0.32, 0.68, 1},
      {"small UDP takes the fastest link", std::nullopt, 400, 200, "udp", false, 0.05, 0.12, 0.95, 1, -1, 1},
      {"large UDP is striped", std::nullopt, 4000, 1400, "udp", false, 0.05, 0.12, 0.3, 1, 0.3, 1},
      {"one bulk flow is striped", std::nullopt, 4000, 1400, "oneflow", false, 0.07, 0.1, 0.35, 1, 0.35, 1},
      {"big RTT gap still striped", std::nullopt, 4000, 1400, "oneflow", false, 0.03, 0.14, 0.25, 1, 0.25, 1},
      {"small packets avoid a queue", std::nullopt, 400, 200, "udp", true, 0.05, 0.12, -1, 0.2, 0.8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto share = schedulerSim(c);
    EXPECT_GT(share[0], c.min0);
    EXPECT_LT(share[0], c.max0 + 1e-9);
    EXPECT_GT(share[1], c.min1);
    EXPECT_LT(share[1], c.max1 + 1e-9);
  }
}

// --- the strategies ----------------------------------------------------------------

TEST(ChoosePathTest, StrategiesPlaceSmallLargeTcpAndUdp) {
  // Link 0 is quicker; equal capacities. Counts of link-0 choices over 100 packets.
  struct Case {
    schedStrategy strategy;
    uint8_t proto;
    size_t size;
    int minOn0, maxOn0;
  } cases[] = {
      {schedStrategy::automatic, 6, 460, 100, 100},  // fast-lane candidate
      {schedStrategy::automatic, 6, 461, 40, 60},    // striped
      {schedStrategy::automatic, 17, 1400, 40, 60},
      {schedStrategy::game, 17, 1400, 100, 100},     // all UDP on the fast lane
      {schedStrategy::game, 6, 1400, 40, 60},
      {schedStrategy::game, 6, 100, 100, 100},
      {schedStrategy::latency, 6, 1400, 100, 100},
      {schedStrategy::latency, 17, 1400, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << strategyText(c.strategy) << " proto " << int(c.proto) << " size " << c.size);
    Harness h({alive(0.03), alive(0.08)});
    int on0 = 0;
    for (int i = 0; i < 100; ++i) {
      const auto choice = choosePath(ipPacket(c.proto, static_cast<uint16_t>(i), c.size), c.strategy, h.ctx());
      ASSERT_GE(choice.link, 0);
      EXPECT_EQ(choice.trafficClass, c.proto == 6 ? 0 : 1);
      on0 += choice.link == 0;
    }
    EXPECT_GE(on0, c.minOn0);
    EXPECT_LE(on0, c.maxOn0);
  }
}

TEST(ChoosePathTest, NoneOrOneUsableLinkBypassesTheScheduler) {
  Harness none({{true, false, 0.05, 0, 0}, {false, true, 0.05, 0, 0}});
  const auto c0 = choosePath(ipPacket(1, 0, 64), schedStrategy::automatic, none.ctx());
  EXPECT_EQ(c0.link, -1);
  EXPECT_EQ(c0.trafficClass, 1);

  Harness one({{true, false, 0.05, 0, 0}, alive(0.2), {false, true, 0.01, 0, 0}});
  for (auto s : {schedStrategy::automatic, schedStrategy::flow, schedStrategy::game, schedStrategy::latency}) {
    EXPECT_EQ(one.choose(ipPacket(6, 1, 1400), s), 1);
  }
  EXPECT_EQ(one.sched.credit(1), 0);  // never charged
  EXPECT_EQ(one.flows.size(), 0u);
}

TEST(ChoosePathTest, FlowStaysOnItsLinkUntilTheLinkDies) {
  Harness h({alive(0.05), alive(0.05), alive(0.05)});
  const Bytes a = ipPacket(6, 1000, 1400);
  const int first = h.choose(a, schedStrategy::flow);
  ASSERT_GE(first, 0);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(h.choose(a, schedStrategy::flow), first);
    h.choose(ipPacket(6, static_cast<uint16_t>(2000 + i), 1400), schedStrategy::flow);  // other flows
  }
  h.links[first].alive = false;
  const int second = h.choose(a, schedStrategy::flow);
  ASSERT_GE(second, 0);
  EXPECT_NE(second, first);
  h.links[first].alive = true;  // back, but the flow has moved for good
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.choose(a, schedStrategy::flow), second);
  // Distinct flows spread over the links by weight.
  std::array<int, 3> per{};
  for (int i = 0; i < 300; ++i) ++per[h.choose(ipPacket(6, static_cast<uint16_t>(9000 + i), 1400), schedStrategy::flow)];
  for (int n : per) EXPECT_GT(n, 70);
}

TEST(ChoosePathTest, ParityAvoidsTheDataLink) {
  Harness h({alive(0.05), alive(0.05), alive(0.05)});
  std::array<int, 3> per{};
  for (int i = 0; i < 300; ++i) {
    const int p = pickPathExcept(h.links, h.sched, 1);
    ASSERT_GE(p, 0);
    ASSERT_NE(p, 1);
    ++per[p];
  }
  EXPECT_EQ(per[0], 150);
  EXPECT_EQ(per[2], 150);

  Harness single({alive(0.05), {true, false, 0.05, 0, 0}});
  EXPECT_EQ(pickPathExcept(single.links, single.sched, 0), 0);
  Harness dead({{true, false, 0.05, 0, 0}});
  EXPECT_EQ(pickPathExcept(dead.links, dead.sched, 0), -1);
}

// --- scheduler pieces --------------------------------------------------------------

TEST(LinkSchedTest, QueueFactorAndWeightFloor) {
  struct Case {
    double rtt, minRtt, want;
  } cases[] = {{0, 0.05, 1}, {0.1, 0, 1}, {0.135, 0.1, 1}, {0.27, 0.1, 0.5}, {1.0, 0.1, 0.25}, {0.05, 0.1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rtt << "/" << c.minRtt);
    linkSched s(1, kT0);
    s.setMinRtt(0, c.minRtt);
    EXPECT_NEAR(s.queueFactor(0, alive(c.rtt)), c.want, 1e-12);
  }

  // A link whose capacity decayed to nothing still gets the floor weight: with
  // 10000 against 190000 it receives 5 % of the bytes.
  linkSched s(2, kT0);
  s.setCapacity(0, 0);
  s.setCapacity(1, 190000);
  const std::vector<linkView> links{alive(0.05), alive(0.05)};
  s.distribute(links, eligiblePaths(links), 1000, kNoLink);
  EXPECT_NEAR(s.credit(0), 50, 1e-9);
  EXPECT_NEAR(s.credit(1), 950, 1e-9);
}

TEST(LinkSchedTest, DebtIsCappedAtEightPackets) {
  linkSched s(2, kT0);
  std::vector<linkView> links{alive(0.05), alive(0.05)};
  EXPECT_EQ(s.pick(links, eligiblePaths(links), 1e6, kNoLink), 0);
  EXPECT_NEAR(s.credit(0), -5e5, 1e-6);
  links[1].alive = false;  // only the indebted link is left
  EXPECT_EQ(s.pick(links, eligiblePaths(links), 100, kNoLink), 0);
  EXPECT_EQ(s.credit(0), -800);
  EXPECT_EQ(s.pick(links, eligiblePaths(links), 0, kNoLink), 0);  // counted as 1 byte
  EXPECT_EQ(s.credit(0), -8);
}

TEST(LinkSchedTest, FastLaneFallsBackToTheFastestAliveLink) {
  linkSched s(3, kT0);
  std::vector<linkView> links{alive(0.08), alive(0.05), alive(0.03)};
  EXPECT_EQ(s.fastLane(links, eligiblePaths(links)), 2);
  s.setMinRtt(2, 0.01);  // link 2 queues
  EXPECT_EQ(s.fastLane(links, eligiblePaths(links)), 1);
  s.setMinRtt(1, 0.01);
  s.setMinRtt(0, 0.01);  // all queue: the fastest, queue or not
  EXPECT_EQ(s.fastLane(links, eligiblePaths(links)), 2);
  eligibleList none{};
  EXPECT_EQ(s.fastLane(links, none), 2);  // fastest ignores the eligible list
  links[1].rtt = 0;                       // no sample yet: counts as fastest
  EXPECT_EQ(s.fastest(links), 1);
  for (auto& l : links) l.alive = false;
  EXPECT_EQ(s.fastLane(links, eligiblePaths(links)), -1);
  EXPECT_EQ(s.fastest(links), -1);
  EXPECT_EQ(s.credit(0) + s.credit(1) + s.credit(2), 0);
}

TEST(LinkSchedTest, ObserveMeasuresRateAndTracksMinimumRtt) {
  linkSched s(2, kT0);
  std::vector<linkView> links{alive(0.05), alive(0)};
  links[0].bytesUp = 500000;
  s.observe(links, kT0 + 199ms);  // too soon: nothing
  EXPECT_EQ(s.capacity(0), kSchedCapacityFloor);
  EXPECT_EQ(s.minRtt(0), 0);

  s.observe(links, kT0 + 1s);  // 500000 bytes in 1 s = 4 Mbit/s
  EXPECT_NEAR(s.capacity(0), 4e6, 1e-6);
  EXPECT_EQ(s.capacity(1), kSchedCapacityFloor);
  EXPECT_EQ(s.minRtt(0), 0.05);
  EXPECT_EQ(s.minRtt(1), 0);  // no sample, no minimum

  // A quiet second (0.4 Mbit/s) does not pull the capacity down to it: the
  // peak is kept and fades a little.
  links[0].bytesUp += 50000;
  // The RTT jumps from 50 to 90 ms: one high reading is a queue, not a new
  // minimum, so the link now counts as queueing.
  links[0].rtt = 0.09;
  s.observe(links, kT0 + 2s);
  EXPECT_LT(s.capacity(0), 4e6);
  EXPECT_GT(s.capacity(0), 0.9 * 4e6);
  EXPECT_GT(s.minRtt(0), 0.05);
  EXPECT_LT(s.minRtt(0), 0.055) << "one high reading barely moves the minimum";
  EXPECT_LT(s.queueFactor(0, links[0]), 1);

  // The higher RTT lasts (a longer route, say): it is adopted step by step,
  // not yet after one more second, but within ten, and the link no longer
  // counts as queueing. Observations every 200 ms, as housekeeping makes them.
  SteadyTime at = kT0 + 2s;
  for (int i = 0; i < 5; ++i) s.observe(links, at += 200ms);
  EXPECT_LT(s.minRtt(0), 0.07) << "after 1 s";
  while (at < kT0 + 12s) s.observe(links, at += 200ms);
  EXPECT_NEAR(s.minRtt(0), 0.09, 0.0025) << "after 10 s";
  EXPECT_EQ(s.queueFactor(0, links[0]), 1);

  links[0].rtt = 0.04;  // a fall is taken at once
  s.observe(links, kT0 + 13s);
  EXPECT_EQ(s.minRtt(0), 0.04);
  for (int i = 0; i < 200; ++i) s.observe(links, kT0 + 14s + i * 1s);
  EXPECT_EQ(s.capacity(0), kSchedCapacityFloor);  // decays to the floor, not below
}

TEST(StripingSafeTest, OnlyWhenEveryLiveLinkAfterTheFirstHasAnRttCloseToTheFirstAndLittleLoss) {
  struct Case {
    const char* name;
    std::vector<linkView> links;
    bool want;
  } cases[] = {
      {"close delays", {alive(0.1), alive(0.11)}, true},
      {"delays far apart", {alive(0.06), alive(0.14)}, false},
      {"no RTT sample", {alive(0), alive(0)}, false},
      {"no links", {}, false},
      {"one link", {alive(0.2)}, true},
      {"lossy second link", {alive(0.1), {true, true, 0.1, 0.03, 0}}, false},
      {"lossy first link is not tested", {{true, true, 0.1, 0.03, 0}, alive(0.1)}, true},
      {"dead link ignored", {alive(0.1), {true, false, 0.5, 0.4, 0}, alive(0.12)}, true},
      {"disabled link ignored", {{false, true, 0.5, 0, 0}, {true, true, 0.1, 0.3, 0}, alive(0.12)}, true},
      {"link without sample ignored", {alive(0), alive(0.1), alive(0.14)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stripingSafe(c.links), c.want);
  }
}

TEST(StrategyTest, UnknownNamesBecomeAuto) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"auto", "auto"}, {"flow", "flow"}, {"game", "game"},      {"latency", "latency"},
               {"", "auto"},     {"Flow", "auto"}, {"gaming", "auto"},    {"latency ", "auto"}};
  strategySetting setting;
  EXPECT_EQ(setting.name(), "auto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    setting.set(c.in);
    EXPECT_EQ(setting.name(), c.want);
    EXPECT_EQ(strategySetting(c.in).name(), c.want);
  }
}

}  // namespace
}  // namespace korvane
