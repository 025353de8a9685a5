// The scheduler driven over links simulated in memory under a virtual clock:
// each link has a rate, a base RTT and a drop-tail queue; the sender offers a
// steady load of 1400-byte TCP packets from 40 flows. RTTs come from pings
// every 500 ms through the session's estimator, and observe runs from a 10 ms
// housekeeping tick, as in a running session.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "bond/sched.h"
#include "bond/sched_choose.h"
#include "bond/session.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct SimLink {
  double rate;     // bytes per second
  double baseRtt;  // seconds
  double queue = 0;
  uint64_t bytesUp = 0;
  uint64_t sentLate = 0;  // packets sent in the measured second half
  uint64_t dropped = 0;
};

struct SimResult {
  std::vector<double> share;  // of the packets sent in the second half
  double dropRate = 0;
  double maxQueueDelay = 0;  // seconds, second half
};

SimResult simulate(std::vector<SimLink> links, double offeredBytesPerSecond, int seconds) {
  const SteadyTime t0 = SteadyTime{} + 1000s;
  linkSched sched(static_cast<int>(links.size()), t0);
  flowCache flows;
  std::mutex mu;
  std::vector<linkView> view(links.size());
  // Each link's RTT and loss estimate, kept by the session's own estimator.
  std::deque<pathState> estimates(links.size());
  auto viewOf = [&](size_t i) {
    return linkView{true, true, estimates[i].rtt.load(), estimates[i].loss.load(), links[i].bytesUp};
  };
  SimResult out;
  double budget = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  int flow = 0;
  const int steps = seconds * 1000;
  for (int ms = 0; ms < steps; ++ms) {
    const SteadyTime now = t0 + std::chrono::milliseconds(ms);
    const bool late = ms >= steps / 2;
    for (size_t i = 0; i < links.size(); ++i) view[i] = viewOf(i);

    budget += offeredBytesPerSecond / 1000;
    while (budget >= 1400) {
      budget -= 1400;
      uint8_t pkt[1400] = {0x45};
      pkt[9] = 6;
      pkt[21] = static_cast<uint8_t>(flow++ % 40);
      const pathChoice c = choosePath(pkt, schedStrategy::automatic, {view, sched, flows, mu});
      EXPECT_GE(c.link, 0);
      if (c.link < 0) return out;
      SimLink& l = links[c.link];
      l.bytesUp += 1400 + 40;  // sealed size
      view[c.link].bytesUp = l.bytesUp;
      const double limit = l.rate * 0.25;  // a 250 ms queue
      if (l.queue + 1400 > limit) {
        ++l.dropped;
        if (late) ++dropped;
      } else {
        l.queue += 1400;
      }
      if (late) {
        ++l.sentLate;
        ++sent;
      }
    }
    for (auto& l : links) {
      l.queue = std::max(0.0, l.queue - l.rate / 1000);
      if (late) out.maxQueueDelay = std::max(out.maxQueueDelay, l.queue / l.rate);
    }
    if (ms % 500 == 0) {
      for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_TRUE(applyRttSample(estimates[i], links[i].baseRtt + links[i].queue / links[i].rate));
      }
    }
    if (ms % 10 == 0) {
      for (size_t i = 0; i < links.size(); ++i) view[i] = viewOf(i);
      sched.observe(view, now);
    }
  }
  for (const auto& l : links) out.share.push_back(sent ? double(l.sentLate) / double(sent) : 0);
  out.dropRate = sent ? double(dropped) / double(sent) : 0;
  return out;
}

TEST(SchedSimTest, SplitFollowsCapacity) {
  struct Case {
    const char* name;
    std::vector<SimLink> links;
    double load;  // fraction of the summed link rates offered
  } cases[] = {
      {"2 and 6 Mbit/s, equal delay", {{250000, 0.04}, {750000, 0.04}}, 0.8},
      {"2 and 6 Mbit/s, slow link quicker", {{250000, 0.03}, {750000, 0.08}}, 0.8},
      {"1, 3 and 6 Mbit/s", {{125000, 0.05}, {375000, 0.06}, {750000, 0.04}}, 0.8},
      {"two equal links", {{500000, 0.05}, {500000, 0.05}}, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double total = 0;
    for (const auto& l : c.links) total += l.rate;
    const SimResult r = simulate(c.links, c.load * total, 30);
    // Once settled, each link carries its part of the load and no queue grows:
    // the links start alike (capacity floor) and the scheduler has to find the
    // split from the measured send rates and the delay of the queues.
    for (size_t i = 0; i < c.links.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(r.share[i], c.links[i].rate / total, 0.05);
    }
    EXPECT_LT(r.dropRate, 0.001);
    EXPECT_LT(r.maxQueueDelay, 0.05);
  }
}

}  // namespace
}  // namespace korvane
