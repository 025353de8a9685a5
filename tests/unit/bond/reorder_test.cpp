#include "bond/reorder_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bond/tcp_segment.h"
#include "common/task.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

const SteadyTime kT0 = SteadyTime{} + 1000s;

// A buffer whose packets are one byte holding the sequence number, recording
// what it delivers (the delivered value is read back from the packet bytes).
struct Recorder {
  explicit Recorder(reorderOptions options = {}) : options(options) {}
  reorderOptions options;
  std::vector<uint64_t> got;
  reorderBuffer buf{[this](std::span<const uint8_t> p) {
                      uint64_t v = 0;
                      for (uint8_t b : p) v = v << 8 | b;
                      got.push_back(v);
                    },
                    20ms, options};

  static std::vector<uint8_t> bytesOf(uint64_t s) {
    std::vector<uint8_t> p;
    for (int shift = 16; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(s >> shift));
    return p;
  }
  void add(uint64_t s, SteadyTime at) { buf.add(s, bytesOf(s), at); }
  void addOn(int link, uint64_t s, SteadyTime at) { buf.add(s, bytesOf(s), at, link); }
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t s = from; s < to; ++s) v.push_back(s);
  return v;
}

TEST(ReorderBufferTest, DeliversInOrderAsHolesFill) {
  Recorder r;
  r.add(3, kT0);
  EXPECT_TRUE(r.got.empty());
  r.add(0, kT0);
  EXPECT_THAT(r.got, ElementsAre(0));
  r.add(2, kT0);
  EXPECT_THAT(r.got, ElementsAre(0));
  r.add(1, kT0);
  EXPECT_THAT(r.got, ElementsAre(0, 1, 2, 3));
  r.add(5, kT0);
  r.add(4, kT0);
  EXPECT_THAT(r.got, ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_EQ(r.buf.stats().skipped, 0u);
  EXPECT_EQ(r.buf.stats().held, 0u);
}

TEST(ReorderBufferTest, HoleIsSkippedOnlyAfterMaxWait) {
  Recorder r;
  for (uint64_t s = 0; s <= 20; ++s) {
    if (s != 6) r.add(s, kT0);
  }
  EXPECT_EQ(r.got, range(0, 6));
  EXPECT_EQ(r.buf.stats().held, 14u);
  r.buf.tick(kT0 + 20ms);  // exactly maxWait: not yet
  EXPECT_EQ(r.got.size(), 6u);
  r.buf.tick(kT0 + 21ms);
  std::vector<uint64_t> want = range(0, 6);
  for (uint64_t s = 7; s <= 20; ++s) want.push_back(s);
  EXPECT_EQ(r.got, want);
  EXPECT_EQ(r.buf.stats().skipped, 1u);
  EXPECT_EQ(r.buf.stats().held, 0u);
  r.add(6, kT0 + 22ms);  // late now: dropped
  EXPECT_EQ(r.got.size(), 20u);
}

// A link that dies leaves a hole every few packets. Once the packets behind
// them have waited maxWait, every such hole goes at once: waiting for each in
// turn would stall the stream for a wait per hole.
TEST(ReorderBufferTest, HolesBehindPacketsThatWaitedMaxWaitGoTogether) {
  Recorder r;
  for (uint64_t s = 0; s < 200; ++s) {
    if (s % 8 != 7) r.add(s, kT0);
  }
  int ticks = 0;
  for (SteadyTime t = kT0 + 5ms; r.got.size() < 175 && ticks < 200; t += 5ms) {
    r.buf.tick(t);
    ++ticks;
  }
  EXPECT_EQ(r.got.size(), 175u);
  EXPECT_TRUE(std::is_sorted(r.got.begin(), r.got.end()));
  EXPECT_EQ(r.buf.stats().skipped, 24u);  // 199 has nothing behind it
  // Holes 7..63 go at once by the rule of 128 while 198 is added; the other 16
  // all go at the first tick past maxWait (20 ms is not yet "more than").
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(r.buf.next(), 199u);
}

TEST(ReorderBufferTest, FarAheadPacketSkipsAtOnce) {
  struct Case {
    uint64_t seq;
    bool skipsAtOnce;
  } cases[] = {{128, false}, {129, true}, {200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    Recorder r;
    r.add(c.seq, kT0);
    if (c.skipsAtOnce) {
      EXPECT_THAT(r.got, ElementsAre(c.seq));
      EXPECT_EQ(r.buf.stats().skipped, c.seq);
    } else {
      EXPECT_TRUE(r.got.empty());
      r.buf.tick(kT0 + 21ms);
      EXPECT_THAT(r.got, ElementsAre(c.seq));
      EXPECT_EQ(r.buf.stats().skipped, c.seq);
    }
  }
}

TEST(ReorderBufferTest, RelayOptionsWidenTheLimitAndPassSkippedPacketsOnOnce) {
  Recorder r({.aheadLimit = 4096, .deliverLate = true});
  r.add(0, kT0);
  r.add(2000, kT0);  // far beyond 128, within the wider limit: waits
  EXPECT_THAT(r.got, ElementsAre(0));
  r.add(4098, kT0);  // beyond it (next is 1): skips 1..1999 at once
  EXPECT_THAT(r.got, ElementsAre(0, 2000));
  EXPECT_EQ(r.buf.stats().skipped, 1999u);

  r.add(7, kT0);  // skipped, arrives late: passed on
  r.add(7, kT0);  // its duplicate is not
  r.add(0, kT0);  // delivered long ago: not again
  EXPECT_THAT(r.got, ElementsAre(0, 2000, 7));
  EXPECT_EQ(r.buf.stats().late, 1u);

  r.buf.tick(kT0 + 21ms);  // skips 2001..4097
  EXPECT_THAT(r.got, ElementsAre(0, 2000, 7, 4098));
  r.add(2000, kT0 + 21ms);  // delivered in order earlier: dropped
  r.add(4096, kT0 + 21ms);
  r.add(1999, kT0 + 21ms);
  EXPECT_THAT(r.got, ElementsAre(0, 2000, 7, 4098, 4096, 1999));

  // Past the window below the next number a skip can no longer be told from
  // a delivery, so such a packet is dropped.
  r.add(20000, kT0 + 21ms);  // skips 4099..19999 at once
  r.add(4200, kT0 + 21ms);   // below 20000 - 8192
  r.add(15000, kT0 + 21ms);  // within the window
  EXPECT_THAT(r.got, ElementsAre(0, 2000, 7, 4098, 4096, 1999, 20000, 15000));
  EXPECT_EQ(r.buf.stats().late, 4u);
}

TEST(ReorderBufferTest, NumbersNearTheTopNeverWrapTheBuffer) {
  constexpr uint64_t kTop = UINT64_MAX;
  constexpr uint64_t kLow24 = 0xffffff;  // the recorder's packets keep 24 bits
  const reorderOptions relayLike{.aheadLimit = 4096, .deliverLate = true};
  for (const reorderOptions& options : {reorderOptions{}, relayLike}) {
    SCOPED_TRACE(options.deliverLate ? "relay options" : "client options");
    Recorder r(options);
    // The last number would wrap the next one to 0 and let 0 through again.
    r.add(0, kT0);
    r.add(kTop, kT0);
    r.add(0, kT0);
    r.add(1, kT0);
    EXPECT_THAT(r.got, ElementsAre(0, 1));

    // Close to the top, a packet a few numbers ahead still waits for its hole.
    r.got.clear();
    r.add(kTop - 5, kT0);  // far ahead: skips to it at once
    r.add(kTop - 2, kT0);  // three ahead: held
    EXPECT_THAT(r.got, ElementsAre((kTop - 5) & kLow24));
    r.buf.tick(kT0 + 30ms);
    EXPECT_THAT(r.got, ElementsAre((kTop - 5) & kLow24, (kTop - 2) & kLow24));
  }
}

TEST(ReorderBufferTest, LatePacketsAreDroppedByDefault) {
  Recorder r;
  r.add(0, kT0);
  r.add(3, kT0);
  r.buf.tick(kT0 + 21ms);
  r.add(1, kT0 + 21ms);
  EXPECT_THAT(r.got, ElementsAre(0, 3));
  EXPECT_EQ(r.buf.stats().late, 0u);
}

TEST(ReorderBufferTest, SkipJumpsToTheSmallestHeldNumber) {
  Recorder r;
  r.add(0, kT0);
  r.add(5, kT0);
  r.add(9, kT0 + 10ms);
  r.buf.tick(kT0 + 21ms);
  EXPECT_THAT(r.got, ElementsAre(0, 5));  // 1..4 given up, 9 still waits on 6..8
  EXPECT_EQ(r.buf.stats().skipped, 4u);
  // The hole before 9 waits from 9's arrival.
  r.buf.tick(kT0 + 30ms);
  EXPECT_THAT(r.got, ElementsAre(0, 5));
  r.buf.tick(kT0 + 31ms);
  EXPECT_THAT(r.got, ElementsAre(0, 5, 9));
  EXPECT_EQ(r.buf.stats().skipped, 7u);
}

TEST(ReorderBufferTest, LateAndDuplicatePacketsChangeNothing) {
  std::vector<std::vector<uint8_t>> got;
  reorderBuffer buf([&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
  buf.add(0, std::vector<uint8_t>{'a'}, kT0);
  buf.add(0, std::vector<uint8_t>{'b'}, kT0);  // below next
  buf.add(2, std::vector<uint8_t>{'c'}, kT0);
  buf.add(2, std::vector<uint8_t>{'d'}, kT0);  // already held
  buf.add(1, std::vector<uint8_t>{'e'}, kT0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::vector<uint8_t>{'a'});
  EXPECT_EQ(got[1], std::vector<uint8_t>{'e'});
  EXPECT_EQ(got[2], std::vector<uint8_t>{'c'});
  EXPECT_EQ(buf.stats().skipped, 0u);
}

TEST(ReorderBufferTest, MaxWaitIsClamped) {
  struct Case {
    SteadyClock::duration in, want;
  } cases[] = {{5ms, 15ms}, {0ms, 15ms}, {-3ms, 15ms}, {15ms, 15ms}, {82ms, 82ms}, {200ms, 200ms}, {1s, 200ms}};
  reorderBuffer buf([](std::span<const uint8_t>) {});
  EXPECT_EQ(buf.maxWait(), 20ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.in).count());
    buf.setMaxWait(c.in);
    EXPECT_EQ(buf.maxWait(), c.want);
  }
}

TEST(ReorderBufferTest, TickWithNothingHeldStartsNoWait) {
  Recorder r;
  r.buf.tick(kT0);
  r.buf.tick(kT0 + 100ms);
  r.add(2, kT0 + 100ms);  // the wait starts here, not at the empty ticks
  r.buf.tick(kT0 + 110ms);
  EXPECT_TRUE(r.got.empty());
  r.buf.tick(kT0 + 121ms);
  EXPECT_THAT(r.got, ElementsAre(2));
}

// A hole waits as long as the packet right behind it has been held: a packet
// that came later gets its full wait, even when delivery just reached it.
TEST(ReorderBufferTest, EachHoleWaitsFromTheArrivalOfThePacketBehindIt) {
  Recorder r;
  r.add(1, kT0);         // hole 0, behind 1 since T0
  r.add(3, kT0 + 10ms);  // hole 2, behind 3 since T0+10
  r.add(0, kT0 + 15ms);  // delivers 0, 1
  EXPECT_THAT(r.got, ElementsAre(0, 1));
  r.buf.tick(kT0 + 25ms);  // 3 has waited 15 ms
  EXPECT_THAT(r.got, ElementsAre(0, 1));
  EXPECT_EQ(r.buf.stats().skipped, 0u);
  r.buf.tick(kT0 + 31ms);  // 21 ms
  EXPECT_THAT(r.got, ElementsAre(0, 1, 3));
  EXPECT_EQ(r.buf.stats().skipped, 1u);

  Recorder q;
  q.add(2, kT0);         // holes 0, 1 behind 2 since T0
  q.add(5, kT0 + 10ms);  // holes 3, 4 behind 5 since T0+10
  q.buf.tick(kT0 + 21ms);
  EXPECT_THAT(q.got, ElementsAre(2));
  EXPECT_EQ(q.buf.stats().skipped, 2u);
  q.add(3, kT0 + 25ms);  // in time
  q.buf.tick(kT0 + 31ms);
  EXPECT_THAT(q.got, ElementsAre(2, 3, 5));
  EXPECT_EQ(q.buf.stats().skipped, 3u);
}

// Two links striping one ordered stream: even numbers over a 5 ms path, odd
// ones over a 20 ms path, one packet per millisecond, housekeeping every 1 ms.
// The spread (15 ms) is within maxWait (20 ms), so nothing may be skipped, even
// though the buffer is never empty.
TEST(ReorderBufferTest, InterleavedDelayedStreamsLoseNothing) {
  struct Arrival {
    SteadyTime at;
    uint64_t seq;
  };
  std::vector<Arrival> arrivals;
  constexpr uint64_t kCount = 2000;
  for (uint64_t s = 0; s < kCount; ++s) {
    const auto delay = s % 2 == 0 ? 5ms : 20ms;
    arrivals.push_back({kT0 + std::chrono::milliseconds(s) + delay, s});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });

  Recorder r;
  size_t i = 0;
  size_t maxHeld = 0;
  for (SteadyTime t = kT0; t <= kT0 + std::chrono::milliseconds(kCount + 40); t += 1ms) {
    while (i < arrivals.size() && arrivals[i].at <= t) {
      r.add(arrivals[i].seq, arrivals[i].at);
      ++i;
    }
    r.buf.tick(t);
    maxHeld = std::max(maxHeld, r.buf.stats().held);
  }
  EXPECT_EQ(r.buf.stats().skipped, 0u);
  EXPECT_EQ(r.got, range(0, kCount));
  EXPECT_GT(maxHeld, 0u);  // the buffer really had to hold packets
}

TEST(ReorderBufferTest, ConcurrentAddersDeliverInStrictOrder) {
  // Four readers add interleaved numbers at once; delivery (under the buffer's
  // lock) must stay strictly increasing, and every number is either delivered
  // once or counted as skipped (a reader running more than 128 ahead of another
  // makes the buffer give up on the slower one's numbers).
  std::vector<uint64_t> got;
  reorderBuffer buf([&](std::span<const uint8_t> p) {
    uint64_t v = 0;
    for (uint8_t b : p) v = v << 8 | b;
    got.push_back(v);
  });
  constexpr uint64_t kPerReader = 2000;
  constexpr int kReaders = 4;
  std::vector<TaskHandle> tasks;
  for (int k = 0; k < kReaders; ++k) {
    tasks.push_back(safeGo("reorder-test", [&buf, k] {
      for (uint64_t i = 0; i < kPerReader; ++i) {
        const uint64_t s = i * kReaders + static_cast<uint64_t>(k);
        const uint8_t p[2] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)};
        buf.add(s, p, kT0);
      }
    }));
  }
  tasks.push_back(safeGo("reorder-tick", [&buf] {
    for (int i = 0; i < 200; ++i) buf.tick(kT0);  // no time passes: never skips
  }));
  for (auto& t : tasks) t.wait();
  EXPECT_EQ(buf.stats().held, 0u);
  EXPECT_EQ(got.size() + buf.stats().skipped, kPerReader * kReaders);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
  EXPECT_EQ(buf.next(), kPerReader * kReaders);
}

// Links deliver in the order they were given packets: once every link has
// delivered a later number (or said it sent everything below a mark), a
// missing number is lost and waiting for it only stalls the stream.
TEST(ReorderEvidenceTest, HoleProvenLostIsSkippedWithoutWaiting) {
  Recorder r(reorderOptions{.linkEvidence = true});
  r.buf.linkPassed(0, 0, kT0);  // the sender speaks the evidence rule
  r.buf.linkPassed(1, 0, kT0);
  r.addOn(0, 0, kT0);
  // 1 went missing; 2 and 3 come on link 0, but link 1 has passed nothing
  // beyond 0 yet: 1 may still be on it.
  r.addOn(0, 2, kT0 + 1ms);
  r.addOn(0, 3, kT0 + 1ms);
  EXPECT_THAT(r.got, ElementsAre(0));
  // Link 1 delivers 4: it would have delivered 1 before. Lost, skipped at once.
  r.addOn(1, 4, kT0 + 2ms);
  EXPECT_THAT(r.got, ElementsAre(0, 2, 3, 4));
  EXPECT_EQ(r.buf.stats().skipped, 1u);
  // A late copy after all is dropped (the client's rule), never delivered twice.
  r.addOn(1, 1, kT0 + 3ms);
  EXPECT_THAT(r.got, ElementsAre(0, 2, 3, 4));
}

TEST(ReorderEvidenceTest, ProbeMarkCoversAnIdleLink) {
  Recorder r(reorderOptions{.linkEvidence = true});
  r.buf.linkPassed(0, 0, kT0);
  r.buf.linkPassed(1, 0, kT0);
  r.addOn(0, 0, kT0);
  r.addOn(0, 2, kT0 + 1ms);
  EXPECT_THAT(r.got, ElementsAre(0));
  // Link 1 carries no data, but its probe says everything below 3 was sent
  // before it: 1 is not on link 1 either.
  r.buf.linkPassed(1, 3, kT0 + 2ms);
  EXPECT_THAT(r.got, ElementsAre(0, 2));
  EXPECT_EQ(r.buf.stats().skipped, 1u);
}

TEST(ReorderEvidenceTest, RuleWaitsForTheSenderAndIgnoresSilentLinks) {
  struct row {
    const char* name;
    bool started;          // a linkPassed came first
    bool silentLinkStale;  // the link that passed nothing was last heard over 1 s ago
    int badLink;           // a data packet naming this link index (-1: none)
    bool skipped;          // 1 is given up without waiting
  };
  const row rows[] = {
      {"data alone does not start the rule", false, false, -1, false},
      {"a link heard within the last second may still hold it", true, false, -1, false},
      {"a link silent for over a second is left out", true, true, -1, true},
      {"an index the rule cannot follow turns it off", true, true, 9, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    Recorder r(reorderOptions{.linkEvidence = true});
    const SteadyTime start = c.silentLinkStale ? kT0 - 2s : kT0;
    if (c.started) {
      r.buf.linkPassed(0, 0, kT0);
      r.buf.linkPassed(2, 0, start);  // link 2 passes nothing more from here on
    } else {
      r.addOn(2, 0, start);
    }
    if (c.started) r.addOn(0, 0, kT0);
    if (c.badLink >= 0) r.addOn(c.badLink, 5, kT0);
    r.addOn(0, 2, kT0 + 1ms);
    r.addOn(1, 3, kT0 + 1ms);
    EXPECT_EQ(r.buf.stats().skipped, c.skipped ? 1u : 0u);
    // The time rule still applies whatever the evidence says.
    r.buf.tick(kT0 + 1ms + r.buf.maxWait() + 1ms);
    EXPECT_GE(r.buf.stats().skipped, 1u);
  }
}

TEST(ReorderEvidenceTest, FecBlockKeepsTheHoleUntilItsParityHadItsChance) {
  Recorder r(reorderOptions{.linkEvidence = true});
  r.buf.setEvidenceBlock(4);  // blocks 0-3, 4-7, ...; parity sent right after 3, 7, ...
  r.buf.linkPassed(0, 0, kT0);
  r.buf.linkPassed(1, 0, kT0);
  r.addOn(0, 0, kT0);
  // 1 is missing. Both links pass 3, the block's last number, and link 0
  // delivers 4: but the parity may be on link 1, which has not passed it yet.
  r.addOn(0, 2, kT0);
  r.addOn(1, 3, kT0);
  r.addOn(0, 4, kT0);
  EXPECT_THAT(r.got, ElementsAre(0));
  // Link 1 delivers 5, sent after the parity: now 1 is lost.
  r.addOn(1, 5, kT0 + 1ms);
  EXPECT_THAT(r.got, ElementsAre(0, 2, 3, 4, 5));
  EXPECT_EQ(r.buf.stats().skipped, 1u);
}

// Resend asks: a hole the links prove lost is asked for once, and the packets
// behind it wait for the resend up to the resend wait.
struct AskRecorder {
  explicit AskRecorder(bool answered = true, int youngOverflowLosses = kResendYoungOverflowLosses)
      : r{reorderOptions{.aheadLimit = 4096,
                         .deliverLate = true,
                         .linkEvidence = true,
                         .youngOverflowLosses = youngOverflowLosses}} {
    r.buf.setResendAsk([this, answered](std::span<const resendRange> ranges, uint8_t lossy) {
      asks.emplace_back(ranges.begin(), ranges.end());
      lossyLinks.push_back(lossy);
      return answered;
    });
    r.buf.setResendWait(30ms);
    r.buf.linkPassed(0, 0, kT0);
    r.buf.linkPassed(1, 0, kT0);
  }
  // Numbers s + 1 .. s + lost are lost on `link`, between s and s + lost + 1
  // delivered there, and the link's probe, which met `queue`, names them;
  // then they arrive on `other` (the resends, or the holes filled anyway).
  void lossRound(int link, int other, uint64_t s, uint64_t lost, double queue, SteadyTime t) {
    r.addOn(link, s, t);
    r.addOn(link, s + lost + 1, t);
    linkMap map;
    map.first = s + 1;
    map.count = static_cast<uint16_t>(lost);
    for (uint64_t k = 1; k <= lost; ++k) map.set(s + k);
    r.buf.linkSent(link, map, queue, t);
    for (uint64_t k = 1; k <= lost; ++k) r.addOn(other, s + k, t + 1ms);
  }

  // Maps with nothing lost on both links every 100 ms from `t` until the
  // transfer is past its start (kResendYoungTransfer); `t` moves on.
  void settle(SteadyTime& t) {
    for (const SteadyTime until = t + kResendYoungTransfer; t <= until; t += 100ms) {
      for (int link : {0, 1}) {
        r.buf.linkPassed(link, 0, t);
        r.buf.linkSent(link, linkMap{}, 0, t);
      }
    }
  }

  Recorder r;
  std::vector<std::vector<resendRange>> asks;
  std::vector<uint8_t> lossyLinks;  // beside each ask
};

TEST(ReorderResendTest, ProvenLostHoleIsAskedOnceAndWaitsForItsPacket) {
  AskRecorder a;
  a.r.addOn(0, 0, kT0);
  a.r.addOn(0, 2, kT0);
  a.r.addOn(1, 3, kT0);  // both links passed 1: lost
  ASSERT_EQ(a.asks.size(), 1u);
  EXPECT_THAT(a.asks[0], ElementsAre(resendRange{1, 1}));
  EXPECT_THAT(a.r.got, ElementsAre(0));
  // More evidence and the time rule do not give up on it within the wait.
  a.r.addOn(1, 4, kT0 + 5ms);
  a.r.buf.tick(kT0 + 29ms);
  EXPECT_THAT(a.r.got, ElementsAre(0));
  EXPECT_EQ(a.asks.size(), 1u);
  // The resend arrives on either link: everything goes out in order, nothing skipped.
  a.r.addOn(1, 1, kT0 + 29ms);
  EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(a.r.buf.stats().skipped, 0u);
}

// Behind an asked hole, bare acknowledgements do not wait for the resend:
// the next acknowledgement says what a lost one said. Data, or the closing
// or reset of a connection, waits as before.
TEST(ReorderResendTest, OnlyBareAcknowledgementsBehindAnAskedHoleGoOnWithoutIt) {
  // An IPv4 TCP segment whose IP ID's low byte carries `mark`.
  const auto segment = [](uint8_t mark, uint8_t flags, size_t payload) {
    std::vector<uint8_t> p(40 + payload, 0);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    p[5] = mark;
    p[9] = 6;
    p[32] = 0x50;
    p[33] = flags;
    return p;
  };
  struct row {
    const char* name;
    uint8_t flags;
    size_t payload;
    bool waits;
  };
  for (const row& c :
       {row{"bare acknowledgement", kTcpAck, 0, false}, row{"data", kTcpAck, 100, true},
        row{"closing", kTcpAck | kTcpFin, 0, true}, row{"reset", kTcpAck | kTcpRst, 0, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<int> got;
    reorderBuffer buf([&](std::span<const uint8_t> p) { got.push_back(p[5]); }, 20ms,
                      reorderOptions{.aheadLimit = 4096, .deliverLate = true, .linkEvidence = true});
    int asks = 0;
    buf.setResendAsk([&](std::span<const resendRange>, uint8_t) { return ++asks, true; });
    buf.setResendWait(30ms);
    buf.linkPassed(0, 0, kT0);
    buf.linkPassed(1, 0, kT0);
    buf.add(0, segment(0, kTcpAck, 0), kT0, 0);
    buf.add(2, segment(2, c.flags, c.payload), kT0, 0);
    buf.add(3, segment(3, kTcpAck, 0), kT0, 1);  // both links passed 1: lost
    EXPECT_EQ(asks, 1);
    buf.add(1, segment(1, kTcpAck, 0), kT0 + 10ms, 1);  // the resend
    if (c.waits) {
      EXPECT_THAT(got, ElementsAre(0, 1, 2, 3));
      EXPECT_EQ(buf.stats().skipped, 0u);
    } else {
      EXPECT_THAT(got, ElementsAre(0, 2, 3, 1));  // passed on late
      EXPECT_EQ(buf.stats().skipped, 1u);
    }
  }
}

TEST(ReorderResendTest, HoleIsGivenUpWhenTheWaitEndsOrNoAskWentOut) {
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "ask sent, never answered" : "ask refused");
    AskRecorder a(answered);
    a.r.addOn(0, 0, kT0);
    a.r.addOn(0, 2, kT0);
    a.r.addOn(1, 3, kT0);
    if (answered) {
      a.r.buf.tick(kT0 + 30ms);  // exactly the wait: still waiting
      EXPECT_THAT(a.r.got, ElementsAre(0));
      a.r.buf.tick(kT0 + 31ms);
    }
    EXPECT_THAT(a.r.got, ElementsAre(0, 2, 3));
    EXPECT_EQ(a.r.buf.stats().skipped, 1u);
    a.r.addOn(1, 1, kT0 + 40ms);  // a resend after all is passed on late, once
    a.r.addOn(0, 1, kT0 + 41ms);
    EXPECT_THAT(a.r.got, ElementsAre(0, 2, 3, 1));
  }
}

// The holes a lossy link leaves are asked for together, one range per gap
// between held packets, and each is delivered as soon as its packet is back.
TEST(ReorderResendTest, AllProvenLostGapsGoInOneAskAndFillInAnyOrder) {
  AskRecorder a;
  a.r.addOn(0, 0, kT0);
  for (uint64_t s : {3, 4, 8, 9}) a.r.addOn(0, s, kT0);
  a.r.buf.linkPassed(1, 10, kT0 + 1ms);
  ASSERT_EQ(a.asks.size(), 1u);
  EXPECT_THAT(a.asks[0], ElementsAre(resendRange{1, 2}, resendRange{5, 3}));
  a.r.addOn(1, 6, kT0 + 10ms);  // the later gap's packets may come first
  a.r.addOn(1, 1, kT0 + 11ms);
  a.r.addOn(1, 2, kT0 + 11ms);
  EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3, 4));
  a.r.addOn(1, 5, kT0 + 12ms);
  a.r.addOn(1, 7, kT0 + 12ms);
  EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(a.asks.size(), 1u);
}

// An ask is answered once per number: the second copy of a resent number (the
// ask went out on two links, or the original came after all) does not count
// for the numbers of its ask still missing, which keep waiting for their wait.
TEST(ReorderResendTest, ASecondCopyOfOneNumberDoesNotAnswerTheRestOfItsAsk) {
  AskRecorder a;
  a.r.addOn(0, 0, kT0);
  a.r.addOn(0, 4, kT0);
  a.r.buf.linkPassed(1, 5, kT0 + 1ms);  // 1, 2 and 3 proven lost
  ASSERT_EQ(a.asks.size(), 1u);
  EXPECT_THAT(a.asks[0], ElementsAre(resendRange{1, 3}));
  a.r.addOn(1, 1, kT0 + 10ms);  // 1 twice, then 2 twice: four copies for an ask of three
  a.r.addOn(0, 1, kT0 + 11ms);
  a.r.addOn(1, 2, kT0 + 12ms);
  a.r.addOn(0, 2, kT0 + 12ms);
  a.r.buf.tick(kT0 + 20ms);
  EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2));  // 3 is still awaited
  a.r.addOn(1, 3, kT0 + 25ms);
  EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(a.r.buf.stats().skipped, 0u);
}

// Overloaded links lose the resends too: holding every hole for its full wait
// would then stall the stream. Once most asks run out, holes are given up at
// once again (the asks still go out, and a resend that comes is passed on);
// answered asks bring the hold back.
TEST(ReorderResendTest, HolesStopWaitingWhileAsksRunOutAndWaitAgainOnceAnswered) {
  AskRecorder a;
  uint64_t s = 0;
  SteadyTime t = kT0;
  // Delivers s, loses s + 1 and proves it lost; true when s + 2 is held for it.
  const auto loseOne = [&] {
    a.r.addOn(0, s, t);
    a.r.addOn(0, s + 2, t);
    a.r.addOn(1, s + 3, t);
    const bool held = a.r.got.back() == s;
    s += 4;
    return held;
  };
  int held = 0;
  for (int round = 0; round < 7; ++round) {
    held += loseOne() ? 1 : 0;
    t += 31ms;
    a.r.buf.tick(t);  // the ask runs out
  }
  EXPECT_EQ(held, 7);
  EXPECT_FALSE(loseOne()) << "seven asks ran out in a row";
  EXPECT_EQ(a.asks.size(), 8u);
  a.r.addOn(1, s - 3, t + 1ms);  // its resend comes after all: passed on late, and counted
  EXPECT_EQ(a.r.got.back(), s - 3);
  EXPECT_TRUE(loseOne());
}

// A link that just went quiet leaves the sender overdriving the others for a
// while: no asks from kResendQuietLink of silence until kResendAfterFall later.
TEST(ReorderResendTest, NoAsksForAWhileAfterALinkFalls) {
  struct row {
    SteadyClock::duration silence;  // of a third link, when a loss shows
    bool asked;
  };
  const row rows[] = {{50ms, true},
                      {150ms, false},
                      {kResendQuietLink + kResendAfterFall - 1ms, false},
                      {kResendQuietLink + kResendAfterFall + 1ms, true}};
  const SteadyTime t = kT0 + 10s;
  for (const row& c : rows) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.silence).count());
    AskRecorder a;
    a.r.buf.linkPassed(2, 0, t - c.silence);
    a.r.addOn(0, 0, t);
    a.r.addOn(0, 2, t);
    linkMap map;
    map.first = 1;
    map.count = 1;
    map.set(1);
    a.r.buf.linkSent(0, map, 0, t);  // 1 went on link 0, which then delivered 2: lost
    EXPECT_EQ(a.asks.size(), c.asked ? 1u : 0u);
  }
}

// Once maps come in, a loss is asked for only while some link lately showed
// a loss of the path itself (at a low queue): losses where the queue stood at
// its peak are an overflow, which the stream's sender must see. A lone loss
// is asked for wherever the queue stood, without opening that gate.
TEST(ReorderResendTest, OverflowsAreLeftToTheSenderUntilThePathItselfLoses) {
  AskRecorder a;
  SteadyTime t = kT0 + 1s;
  a.settle(t);
  uint64_t s = 0;
  // One round: s delivered, the next `lost` numbers lost on link 0 (its map
  // names them), the one after delivered behind them; the probe saw `queue`.
  // Returns whether the lost ones were asked for.
  const auto lossAt = [&](double queue, uint64_t lost) {
    const size_t before = a.asks.size();
    a.lossRound(0, 1, s, lost, queue, t);
    s += lost + 2;
    t += 100ms;
    return a.asks.size() > before;
  };
  // Quiet rounds: the queue peaks at 40 ms with nothing lost.
  for (int i = 0; i < 3; ++i) {
    linkMap none;
    none.first = s;
    a.r.addOn(0, s++, t);
    a.r.buf.linkSent(0, none, 0.040, t);
  }
  EXPECT_FALSE(lossAt(0.040, 2));  // at the peak: an overflow
  EXPECT_FALSE(lossAt(0.030, 3));
  EXPECT_TRUE(lossAt(0.040, 1));   // a lone loss is asked for anyway
  EXPECT_FALSE(lossAt(0.040, 2));  // and opens no gate
  EXPECT_TRUE(lossAt(0.002, 2));   // at a low queue: the path's own
  EXPECT_TRUE(lossAt(0.040, 2));   // from then on every loss is asked for
  t += kResendPathLossMemory - kResendYoungTransfer;
  a.settle(t);                     // (a new transfer, past its start)
  EXPECT_FALSE(lossAt(0.040, 2));  // until the path has been clean a while
}

// Maps come with probes every 20 ms and between them every 5 ms: losses are
// judged over a span of the link's maps, not map by map. Two lone losses
// within the span are a burst (an overflow, left to the sender), further
// apart each is asked for; and the queue's peak falls with time, not with
// the count of maps, so a link whose maps come four times as often keeps as
// high a peak, and a burst well below it is still the path's own loss.
TEST(ReorderResendTest, LossesAreJudgedOverASpanOfMapsWhateverTheirCadence) {
  struct row {
    const char* name;
    SteadyClock::duration apart;    // between the two maps that show a loss each
    SteadyClock::duration cadence;  // of the quiet maps before them
    double queue;                   // the queue the two maps met
    uint64_t secondLost;            // numbers the second map shows lost
    bool secondAsked;
  };
  const row rows[] = {
      {"two losses 5 ms apart, at the peak", 5ms, 20ms, 0.040, 1, false},
      {"two losses a span apart, at the peak", kResendLossSpan + 5ms, 20ms, 0.040, 1, true},
      {"a burst below half the peak, maps every 20 ms", 5ms, 20ms, 0.011, 2, true},
      {"a burst below half the peak, maps every 5 ms", 5ms, 5ms, 0.011, 2, true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    AskRecorder a;
    SteadyTime t = kT0 + 1s;
    a.settle(t);
    uint64_t s = a.r.buf.next();
    // The queue peaks at 40 ms, then stands at 10 ms for a second.
    linkMap none;
    a.r.buf.linkSent(0, none, 0.040, t);
    for (const SteadyTime until = t + 1s; t < until; t += c.cadence) {
      a.r.addOn(0, s, t);
      none.first = ++s;
      a.r.buf.linkSent(0, none, 0.010, t);
      a.r.buf.linkPassed(1, s, t);
    }
    a.lossRound(0, 1, s, 1, c.queue, t);
    ASSERT_EQ(a.asks.size(), 1u) << "a lone loss is asked for";
    s += 3;
    a.lossRound(0, 1, s, c.secondLost, c.queue, t + c.apart);
    EXPECT_EQ(a.asks.size() == 2, c.secondAsked);
  }
}

// At a transfer's start the queue's peak is only its first rise, and nothing
// tells a path's loss from an overflow: only a burst counts as one then. A
// transfer starts anew after a second without maps.
TEST(ReorderResendTest, AtATransfersStartOnlyABurstOfLossesIsAnOverflow) {
  struct row {
    const char* name;
    SteadyClock::duration into;  // how long the transfer has run at the loss
    uint64_t lost;               // numbers the map shows lost, at the peak queue
    bool asked;
    int young = kResendYoungOverflowLosses;  // the buffer's youngOverflowLosses
  };
  const row rows[] = {
      {"two at the start", 0ms, 2, true},
      {"three at the start", kResendYoungTransfer - 100ms, 3, true},
      {"a burst at the start", 0ms, kResendYoungOverflowLosses, false},
      {"two once it has run", kResendYoungTransfer + 100ms, 2, false},
      {"seven at the start, eight make a burst", 0ms, 7, true, 8},
      {"a burst of eight at the start", kResendYoungTransfer - 100ms, 8, false, 8},
      {"two once it has run, eight make a burst at the start", kResendYoungTransfer + 100ms, 2, false, 8},
  };
  for (const row& c : rows) {
    for (const bool afterQuiet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (afterQuiet ? ", after a quiet spell" : ""));
      AskRecorder a(true, c.young);
      SteadyTime t = kT0;
      if (afterQuiet) {  // a transfer long past its start, then quiet
        a.settle(t);
        t += kResendQuietSpell + 1ms;
        a.r.buf.linkPassed(1, 0, t);
      }
      // Maps every 100 ms from the transfer's start, the queue at 40 ms.
      for (const SteadyTime start = t; t < start + c.into; t += 100ms) {
        a.r.buf.linkPassed(1, 0, t);
        a.r.buf.linkSent(0, linkMap{}, 0.040, t);
      }
      a.r.buf.linkPassed(1, 0, t);
      const uint64_t s = a.r.buf.next();
      a.lossRound(0, 1, s, c.lost, 0.040, t);
      EXPECT_EQ(!a.asks.empty(), c.asked);
    }
  }
}

// A burst lost at a high queue is still asked for while another link carries
// the transfer at a low queue, at its start or later: the bond is not full,
// only the link the sender's split has overfilled. A sibling that carries
// nothing, one with a queue of its own and one last heard carrying too long
// ago leave it an overflow.
TEST(ReorderResendTest, ABurstIsAskedForWhileAnotherLinkHasRoom) {
  struct row {
    const char* name;
    SteadyClock::duration into;    // how long the transfer has run at the loss
    double siblingQueue;           // the queue link 1's map met
    bool siblingCarries;           // link 1's map named numbers
    SteadyClock::duration before;  // link 1's map this long before the loss
    bool asked;
  };
  const row rows[] = {
      {"link 1 carries at a low queue", 0ms, 0.001, true, 10ms, true},
      {"link 1 carries at a low queue, late in the start", kResendYoungTransfer - 100ms, 0.001, true, 10ms, true},
      {"link 1 carries at a queue of its own", 0ms, 0.030, true, 10ms, false},
      {"link 1 is idle", 0ms, 0.0, false, 10ms, false},
      {"link 1 last carried too long ago", 0ms, 0.001, true, kResendSiblingRecent + 50ms, false},
      {"the transfer has run", kResendYoungTransfer + 100ms, 0.001, true, 10ms, true},
      {"the transfer has run, link 1 carries at a queue of its own", kResendYoungTransfer + 100ms, 0.030, true,
       10ms, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    AskRecorder a;
    SteadyTime t = kT0;
    // Maps every 100 ms from the transfer's start, link 0's queue at 40 ms.
    for (const SteadyTime start = t; t < start + c.into; t += 100ms) {
      a.r.buf.linkPassed(1, 0, t);
      a.r.buf.linkSent(0, linkMap{}, 0.040, t);
    }
    const uint64_t s = a.r.buf.next();
    a.r.addOn(1, s, t);  // link 1's own number arrived: its map shows nothing lost
    linkMap sibling;
    sibling.first = s;
    if (c.siblingCarries) {
      sibling.count = 1;
      sibling.set(s);
    }
    a.r.buf.linkSent(1, sibling, c.siblingQueue, t);
    t += c.before;
    a.r.buf.linkPassed(1, s + 1, t);
    a.lossRound(0, 1, s + 1, kResendYoungOverflowLosses, 0.040, t);
    EXPECT_EQ(!a.asks.empty(), c.asked);
  }
}

// A link that keeps losing packets at a low queue is named lossy in the asks,
// so its sender does not take those losses for overflows; an overflow, even
// one that drops a lone packet, does not count, and the verdict lapses when
// the losses stop.
TEST(ReorderResendTest, AsksNameTheLinksThatLoseByThemselves) {
  AskRecorder a;
  SteadyTime t = kT0 + 1s;
  a.settle(t);
  uint64_t s = 0;
  // s delivered on link 1, the next `lost` numbers lost there, the one after
  // delivered behind them; the probe saw `queue`. The last ask's lossy links,
  // or -1 when nothing was asked.
  const auto lossOn1 = [&](double queue, uint64_t lost) {
    const size_t before = a.asks.size();
    a.lossRound(1, 0, s, lost, queue, t);
    a.r.buf.linkPassed(0, s + lost + 2, t + 1ms);
    s += lost + 2;
    t += 50ms;  // both links heard often enough not to count as fallen
    return a.asks.size() > before ? static_cast<int>(a.lossyLinks.back()) : -1;
  };
  for (int i = 0; i < 3; ++i) {  // the queue peaks at 40 ms, nothing lost
    linkMap none;
    none.first = s;
    a.r.addOn(1, s, t);
    a.r.buf.linkPassed(0, s + 1, t);
    ++s;
    a.r.buf.linkSent(1, none, 0.040, t);
  }
  EXPECT_EQ(lossOn1(0.040, 1), 0);   // a lone loss at the peak: asked for, not counted
  EXPECT_EQ(lossOn1(0.040, 2), -1);  // an overflow: neither asked nor counted
  EXPECT_EQ(lossOn1(0.002, 2), 0);   // losses at a low queue: the first
  EXPECT_EQ(lossOn1(0.003, 1), 0);
  EXPECT_EQ(lossOn1(0.001, 1), 0b10);  // the third
  EXPECT_EQ(lossOn1(0.040, 1), 0b10);
  // The earlier losses are too old: both links went on delivering, losing
  // nothing.
  for (const SteadyTime until = t + kLossyLinkWindow; t < until; t += 50ms) {
    a.r.addOn(1, s, t);
    a.r.buf.linkPassed(0, ++s, t);
  }
  EXPECT_EQ(lossOn1(0.040, 1), 0);
}

// Losses a map shows and nobody asks for are given up at once: the packets
// behind them do not wait for the slower link to pass them, nor for the time
// rule. With parity the hole waits, since the block may still rebuild it.
TEST(ReorderResendTest, AnOverflowTheMapShowsIsGivenUpAtOnce) {
  struct row {
    const char* name;
    int fecBlock;
    bool pathLossBefore;  // opens the ask gate
    uint64_t lost;        // numbers lost at the peak queue
    bool skippedAtOnce;
    bool asked;
  };
  for (const row& c : {row{"overflow, no parity", 0, false, 2, true, false},
                       row{"overflow, parity", 10, false, 2, false, false},
                       row{"path loss, asked for", 0, true, 2, false, true},
                       row{"lone loss, asked for", 0, false, 1, false, true}}) {
    SCOPED_TRACE(c.name);
    AskRecorder a;
    if (c.fecBlock > 0) a.r.buf.setEvidenceBlock(c.fecBlock);
    SteadyTime t = kT0 + 1s;
    a.settle(t);
    // Maps come in; the queue peaks at 40 ms. Link 1, the slow one, is heard
    // from but has passed nothing of what follows.
    linkMap none;
    a.r.addOn(0, 0, t);
    a.r.buf.linkSent(0, none, c.pathLossBefore ? 0.001 : 0.040, t);
    a.r.addOn(1, 1, t);
    if (c.pathLossBefore) {
      linkMap lost;
      lost.first = 2;
      lost.count = 1;
      lost.set(2);
      a.r.addOn(0, 3, t);
      a.r.buf.linkSent(0, lost, 0.001, t);
      a.r.addOn(1, 2, t + 1ms);  // its resend
    } else {
      a.r.addOn(0, 2, t);
      a.r.addOn(0, 3, t);
    }
    const size_t asksBefore = a.asks.size();
    // From 4 on, `lost` numbers are lost on link 0 at its peak queue; the
    // next two came after them there.
    const uint64_t after = 4 + c.lost;
    a.r.addOn(0, after, t + 2ms);
    a.r.addOn(0, after + 1, t + 2ms);
    linkMap map;
    map.first = 4;
    map.count = static_cast<uint16_t>(c.lost + 2);
    for (uint64_t n = 4; n < after + 2; ++n) map.set(n);
    a.r.buf.linkSent(0, map, 0.040, t + 3ms);
    if (c.skippedAtOnce) {
      EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3, after, after + 1));
      EXPECT_EQ(a.r.buf.stats().skipped, c.lost);
    } else {
      EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3));
    }
    EXPECT_EQ(a.asks.size() > asksBefore, c.asked);
  }
}

// While the gate is closed the maps judge each loss. A hole the links prove
// lost before its own link's map comes (a slow link's data passes it before
// its probe does) waits for that map, however late, which asks for a lone
// loss; it is given up once every link's map has passed it without naming it
// (the map that named it was lost), or after kReorderMapWait with no map at
// all, well before the time rule.
TEST(ReorderResendTest, WhileTheGateIsClosedAProvenHoleWaitsForItsMap) {
  struct row {
    const char* name;
    SteadyClock::duration mapAfter;  // when link 1's map comes; negative: never
    bool mapNamesHole;
    bool asked;
    bool twoLost = false;  // 2 was lost on link 1 as well
  };
  const row rows[] = {
      {"the map comes at once", 5ms, true, true},
      // The map naming 1 was lost: a lone hole is asked for all the same, a
      // longer one goes to the sender.
      {"the next map passes it by", 5ms, false, true},
      {"the next map passes a hole of two by", 5ms, false, false, true},
      {"no map", -1ms, false, false},
      {"the map comes late", kReorderMapWait - 10ms, true, true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    AskRecorder a;
    a.r.buf.setMaxWait(200ms);
    const SteadyTime t = kT0 + 1s;
    a.r.addOn(0, 0, t);
    a.r.buf.linkSent(0, linkMap{}, 0.040, t);  // maps come in, the gate stays closed
    if (c.twoLost) {
      a.r.buf.linkPassed(1, 3, t);
    } else {
      a.r.addOn(1, 2, t);
    }
    a.r.addOn(0, 3, t);  // both links passed 1: lost on link 1
    linkMap own;         // link 0's next map: 3 went there, 1 and 2 did not
    own.first = 1;
    own.count = 3;
    own.set(3);
    a.r.buf.linkSent(0, own, 0.040, t);
    EXPECT_THAT(a.r.got, ElementsAre(0));
    EXPECT_TRUE(a.asks.empty());
    if (c.mapAfter < 0ms) {
      a.r.buf.tick(t + kReorderMapWait - 1ms);
      EXPECT_THAT(a.r.got, ElementsAre(0));
      a.r.buf.tick(t + kReorderMapWait);
    } else {
      a.r.buf.tick(t + c.mapAfter - 1ms);
      EXPECT_THAT(a.r.got, ElementsAre(0));
      // Link 1's: 1 and 2, or only 2 when the map naming 1 was lost (none of
      // them when both were lost and the map naming them too).
      linkMap map;
      map.first = c.twoLost ? 3 : c.mapNamesHole ? 1 : 2;
      map.count = c.twoLost ? 0 : c.mapNamesHole ? 2 : 1;
      map.set(1);
      map.set(2);
      a.r.buf.linkSent(1, map, 0.040, t + c.mapAfter);
      a.r.buf.tick(t + c.mapAfter + 1ms);
    }
    ASSERT_EQ(!a.asks.empty(), c.asked);
    if (c.asked) {
      EXPECT_THAT(a.asks[0], ElementsAre(resendRange{1, 1}));
      a.r.addOn(0, 1, t + c.mapAfter + 10ms);  // the resend
      EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3));
      EXPECT_EQ(a.r.buf.stats().skipped, 0u);
    } else if (c.twoLost) {
      EXPECT_THAT(a.r.got, ElementsAre(0, 3));
      EXPECT_EQ(a.r.buf.stats().skipped, 2u);
    } else {
      EXPECT_THAT(a.r.got, ElementsAre(0, 2, 3));
      EXPECT_EQ(a.r.buf.stats().skipped, 1u);
    }
  }
}

// A hole proven lost while the gate was closed waits for its map; if the
// gate opens meanwhile (another loss at a low queue), it is asked for like
// any other instead of being given up.
TEST(ReorderResendTest, AProvenHoleIsAskedForOnceTheGateOpens) {
  AskRecorder a;
  const SteadyTime t = kT0 + 1s;
  a.r.addOn(0, 0, t);
  a.r.buf.linkSent(0, linkMap{}, 0.040, t);  // maps come in, the gate stays closed
  a.r.addOn(1, 2, t);
  a.r.addOn(0, 3, t);  // both links passed 1: lost, waiting for its map
  ASSERT_TRUE(a.asks.empty());
  // Link 0 loses 4 at a low queue: the path loses by itself.
  a.r.addOn(0, 5, t + 5ms);
  linkMap map;
  map.first = 4;
  map.count = 1;
  map.set(4);
  a.r.buf.linkSent(0, map, 0.001, t + 5ms);
  a.r.buf.tick(t + 6ms);
  std::vector<resendRange> asked;
  for (const auto& ask : a.asks) asked.insert(asked.end(), ask.begin(), ask.end());
  EXPECT_THAT(asked, testing::Contains(resendRange{1, 1}));
  linkMap passed;  // link 1's maps pass 1 too: the map's wait is over, the ask holds it
  passed.first = 2;
  passed.count = 1;
  passed.set(2);
  a.r.buf.linkSent(1, passed, 0.040, t + 7ms);
  a.r.buf.tick(t + 20ms);
  EXPECT_THAT(a.r.got, ElementsAre(0));
  a.r.addOn(1, 1, t + 21ms);  // the resends
  a.r.addOn(1, 4, t + 21ms);
  EXPECT_THAT(a.r.got, ElementsAre(0, 1, 2, 3, 4, 5));
  EXPECT_EQ(a.r.buf.stats().skipped, 0u);
}

// A dead link's whole share is more than a resend should carry: one ask takes
// at most kResendAskMaxNumbers numbers, and the rest is given up as before.
TEST(ReorderResendTest, AnAskIsBoundedAndTheAheadLimitStillApplies) {
  AskRecorder a;
  a.r.addOn(0, 0, kT0);
  for (uint64_t s = 2; s < 1000; s += 2) a.r.addOn(0, s, kT0);
  a.r.buf.linkPassed(1, 1000, kT0 + 1ms);
  ASSERT_EQ(a.asks.size(), 1u);
  uint64_t asked = 0;
  for (const resendRange& range : a.asks[0]) asked += range.count;
  EXPECT_EQ(a.asks[0].size(), kResendAskMaxRanges);
  EXPECT_LE(asked, kResendAskMaxNumbers);
  EXPECT_EQ(a.asks[0].back().first, 2 * kResendAskMaxRanges - 1);
  // Past the asked numbers nothing waits: the holes up to 63 wait, the rest go
  // once delivery reaches them.
  for (uint64_t s = 1; s < 2 * kResendAskMaxRanges; s += 2) a.r.addOn(1, s, kT0 + 5ms);
  EXPECT_EQ(a.r.got.size(), 65u + 467u);  // 0..64, then every even number up to 998
  EXPECT_EQ(a.r.got.back(), 998u);

  AskRecorder b;
  b.r.addOn(0, 0, kT0);
  b.r.addOn(0, 2, kT0);
  b.r.addOn(1, 3, kT0);
  ASSERT_EQ(b.asks.size(), 1u);
  b.r.addOn(0, 3 + 4097, kT0 + 1ms);  // too far ahead: the asked hole goes too
  EXPECT_EQ(b.r.got.front(), 0u);
  EXPECT_EQ(b.r.got.size(), 3u);
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

TEST(ReorderBufferTest, HandsOverEachPacketsLinkAndArrivalWithTheReleaseTime) {
  struct released {
    uint8_t value;
    int link;
    SteadyTime arrived;
    SteadyTime at;
  };
  std::vector<released> got;
  reorderBuffer buf(
      [&](std::span<const uint8_t> p, packetOrigin origin, SteadyTime at) {
        got.push_back({p[0], origin.link, origin.arrived, at});
      },
      20ms);
  const std::vector<uint8_t> zero{0}, one{1}, two{2};
  buf.add(1, one, kT0, 3);       // waits for 0
  buf.add(2, two, kT0 + 1ms);    // no link named (rebuilt from parity)
  buf.add(0, zero, kT0 + 5ms, 1);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].value, 0);
  EXPECT_EQ(got[0].link, 1);
  EXPECT_EQ(got[0].arrived, kT0 + 5ms);
  EXPECT_EQ(got[1].value, 1);
  EXPECT_EQ(got[1].link, 3);
  EXPECT_EQ(got[1].arrived, kT0);
  EXPECT_EQ(got[1].at, kT0 + 5ms);
  EXPECT_EQ(got[2].link, -1);
  EXPECT_EQ(got[2].arrived, kT0 + 1ms);
}

}  // namespace
}  // namespace korvane
