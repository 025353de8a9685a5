#include "bond/delay_equalizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

const SteadyTime kT0 = SteadyTime{} + 1000s;
// The sender's clock runs this far ahead of ours; only differences count.
constexpr int64_t kClockOffset = 123'456'789'000;

constexpr uint8_t kSyn = 0x02, kAckFlag = 0x10, kSynAck = 0x12;

// TCP segments of numbered flows; the last byte is a mark the recorder reads
// back (the one data byte, or for a segment without data the urgent pointer's).
std::vector<uint8_t> tcpPacket(uint8_t flow, uint8_t mark, bool data = true, uint8_t flags = kAckFlag) {
  std::vector<uint8_t> p(data ? 41 : 40, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[9] = 6;
  p[12] = 10, p[13] = 0, p[14] = 0, p[15] = 2;
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  p[20] = 0xc0, p[21] = flow;  // source port names the flow
  p[22] = 0x13, p[23] = 0x89;
  p[32] = 0x50;  // 20-byte TCP header
  p[33] = flags;
  p.back() = mark;
  return p;
}

struct Equalizer {
  std::vector<int> got;  // marks, in delivery order
  delayEqualizer eq{[this](std::span<const uint8_t> p) { got.push_back(p.back()); }};

  // A probe of sender link `link` (arrived on our link of the same number)
  // that took `delay` one way and arrived at `at`.
  void probe(int link, SteadyClock::duration delay, SteadyTime at) {
    const int64_t sentAt = steadyNanos(at) - std::chrono::nanoseconds(delay).count() + kClockOffset;
    eq.noteProbe(link, link, sentAt, at);
  }
  void offer(uint8_t flow, uint8_t mark, int link, SteadyTime arrived, SteadyTime now) {
    eq.offer(tcpPacket(flow, mark), link, arrived, now);
  }
  void offer(uint8_t flow, uint8_t mark, int link, SteadyTime at) { offer(flow, mark, link, at, at); }
  // Releases what is due at `at`; whether packet `mark` is out by then.
  bool outBy(SteadyTime at, int mark) {
    eq.release(at);
    return std::find(got.begin(), got.end(), mark) != got.end();
  }
};

TEST(DelayEqualizerTest, WithoutProbesNothingWaits) {
  Equalizer e;
  e.offer(1, 1, 0, kT0);
  e.offer(1, 2, 1, kT0);
  e.offer(2, 3, 2, kT0);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3));
  EXPECT_EQ(e.eq.stats().held, 0u);
}

TEST(DelayEqualizerTest, AYoungFlowOnTheFastLinkComesOutHalfWayToTheSlowest) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.offer(1, 1, 0, kT0 + 1ms);  // due at +13.5 ms
  EXPECT_THAT(e.got, IsEmpty());
  e.eq.release(kT0 + 13ms);
  EXPECT_THAT(e.got, IsEmpty());
  e.eq.release(kT0 + 14ms);
  EXPECT_THAT(e.got, ElementsAre(1));
  // Over the slowest link itself it waits for nothing.
  e.offer(1, 2, 1, kT0 + 27ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
}

// Striped over the quicker links only, a young flow still comes out half-way
// to the slowest live link, not the whole way: its round trip then rises once,
// when it takes the slowest link too, and not at its second link already.
TEST(DelayEqualizerTest, AYoungFlowStripedOverTheQuickerLinksWaitsHalfWayUntilItUsesTheSlowest) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 40ms, kT0);
  e.probe(2, 80ms, kT0);
  e.offer(1, 1, 1, kT0);        // half-way is 42.5 ms: due 2.5 ms on
  e.offer(1, 2, 0, kT0 + 1ms);  // due 37.5 ms on
  EXPECT_FALSE(e.outBy(kT0 + 2ms, 1));
  EXPECT_TRUE(e.outBy(kT0 + 3ms, 1));
  EXPECT_FALSE(e.outBy(kT0 + 38ms, 2));
  EXPECT_TRUE(e.outBy(kT0 + 39ms, 2));
  // Once it has used the slowest link as well, the whole way.
  e.offer(1, 3, 2, kT0 + 100ms);
  e.offer(1, 4, 0, kT0 + 101ms);
  EXPECT_TRUE(e.outBy(kT0 + 100ms, 3));
  EXPECT_FALSE(e.outBy(kT0 + 175ms, 4));
  EXPECT_TRUE(e.outBy(kT0 + 176ms, 4));
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3, 4));
}

TEST(DelayEqualizerTest, AYoungFlowsHandshakeWaitsButItsBareAcknowledgementsDoNot) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.eq.offer(tcpPacket(3, 3, false, kSyn), 0, kT0, kT0);
  e.eq.offer(tcpPacket(2, 2, false, kAckFlag), 0, kT0, kT0);
  e.eq.offer(tcpPacket(1, 1, false, kSynAck), 0, kT0, kT0);
  EXPECT_THAT(e.got, ElementsAre(2));
  e.eq.release(kT0 + 25ms);
  EXPECT_THAT(e.got, ElementsAre(2, 3, 1));
  // Acknowledgements spread over links (a striped flow's other direction)
  // never wait; one that follows a waiting packet of its flow keeps its place.
  const SteadyTime t = kT0 + 2s;
  for (int i = 0; i < 4; ++i) e.eq.offer(tcpPacket(5, uint8_t(10 + i), false), i % 2, t, t);
  EXPECT_THAT(e.got, ElementsAre(2, 3, 1, 10, 11, 12, 13));
  e.offer(5, 14, 0, t);  // data of the same flow, now striped: waits
  e.eq.offer(tcpPacket(5, 15, false), 1, t, t);
  EXPECT_THAT(e.got, ElementsAre(2, 3, 1, 10, 11, 12, 13));
  e.eq.release(t + 25ms);
  EXPECT_THAT(e.got, ElementsAre(2, 3, 1, 10, 11, 12, 13, 14, 15));
}

TEST(DelayEqualizerTest, ANewConnectionKeepsItsDistanceToTheHeldEndOfTheLastExchange) {
  // A program ends an exchange on a striped connection and 1 ms later opens
  // the next one over the slowest link, which needs no wait of its own: the
  // server must still see the end of the first exchange first, and the pause.
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.offer(1, 1, 1, kT0);
  e.offer(1, 2, 0, kT0 + 1s + 1ms);  // striped, older than a second: due at +1s+26ms
  e.eq.offer(tcpPacket(2, 3, false, kSyn), 1, kT0 + 1s + 2ms, kT0 + 1s + 2ms);
  EXPECT_THAT(e.got, ElementsAre(1));
  e.eq.release(kT0 + 1s + 26ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
  e.eq.release(kT0 + 1s + 27ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3));
  // Long after the last hold, an opening over the slowest link goes at once.
  e.eq.offer(tcpPacket(4, 4, false, kSyn), 1, kT0 + 3s, kT0 + 3s);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3, 4));
}

TEST(DelayEqualizerTest, OnlyTcpWaitsWhileYoungAndOnlyWhenAsked) {
  // Name lookups, games and calls keep the fast link's delay unless striped.
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  std::vector<uint8_t> udp = tcpPacket(7, 1);
  udp[9] = 17;
  e.eq.offer(udp, 0, kT0, kT0);
  EXPECT_THAT(e.got, ElementsAre(1));
  udp.back() = 2;
  e.eq.offer(udp, 1, kT0 + 1ms, kT0 + 1ms);  // over a second link: striped now
  udp.back() = 3;
  e.eq.offer(udp, 0, kT0 + 2ms, kT0 + 2ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
  e.eq.release(kT0 + 27ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3));
  // A young TCP flow is not held when the caller says so, until it is striped.
  const SteadyTime t = kT0 + 5s;
  e.eq.offer(tcpPacket(8, 4), 0, t, t, false);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3, 4));
  e.eq.offer(tcpPacket(8, 5), 1, t, t, false);
  e.eq.offer(tcpPacket(8, 6), 0, t, t, false);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3, 4, 5));
  e.eq.release(t + 25ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3, 4, 5, 6));
}

TEST(DelayEqualizerTest, APacketThatNeedsNoWaitStillFollowsTheOnesOfItsFlowBeforeIt) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.offer(1, 1, 0, kT0);        // young: due at +12.5 ms
  e.offer(1, 2, 1, kT0 + 1ms);  // due at once, but behind 1
  e.offer(2, 3, 1, kT0 + 2ms);  // another flow's, due at once: it does not wait for flow 1
  EXPECT_THAT(e.got, ElementsAre(3));
  e.eq.release(kT0 + 12ms);
  EXPECT_THAT(e.got, ElementsAre(3));
  e.eq.release(kT0 + 13ms);
  EXPECT_THAT(e.got, ElementsAre(3, 1, 2));
}

TEST(DelayEqualizerTest, AnOlderFlowOnOneLinkIsNeverHeldAndPassesTheLine) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.offer(1, 1, 0, kT0);  // flow 1 is first seen: young, held
  e.eq.release(kT0 + 25ms);
  e.offer(2, 2, 0, kT0 + 1s);  // young flow 2 waits
  e.offer(1, 3, 0, kT0 + 1s);  // flow 1 is older now, on one link: goes at once
  EXPECT_THAT(e.got, ElementsAre(1, 3));
  e.eq.release(kT0 + 1s + 25ms);
  EXPECT_THAT(e.got, ElementsAre(1, 3, 2));
}

TEST(DelayEqualizerTest, AStripedFlowWaitsForTheSlowestOfTheLinksItUses) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 15ms, kT0);
  e.probe(2, 30ms, kT0);
  e.offer(1, 1, 1, kT0);  // over the middle link (held while young)
  e.eq.release(kT0 + 1s);
  ASSERT_THAT(e.got, ElementsAre(1));
  // Past its first second, over links 0 and 1 but never 2: it waits for 1's
  // 15 ms, not for 2's 30.
  const SteadyTime t = kT0 + 2s;
  e.offer(1, 2, 0, t);
  e.eq.release(t + 9ms);
  EXPECT_THAT(e.got, ElementsAre(1));
  e.eq.release(t + 10ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
  // Ten seconds after it last used link 1 it is on one link again.
  e.offer(1, 3, 0, kT0 + 11s);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3));
}

// The slow link's delay wanders over 22-38 ms (steps of 8 ms between its
// samples): a striped flow waits for that link's late edge, its base delay
// and twice its jitter (38 ms here), not for the rare low of 22 that most of
// its packets never meet.
TEST(DelayEqualizerTest, AStripedFlowWaitsForTheSlowLinksLateEdgeWhenItsDelayWanders) {
  Equalizer e;
  e.offer(1, 9, 1, kT0);
  SteadyTime t = kT0;
  constexpr std::array<int, 4> kWander = {22, 30, 38, 30};
  for (int i = 0; i < 400; ++i) {
    t += 5ms;
    e.probe(0, 5ms, t);
    e.probe(1, std::chrono::milliseconds(kWander[i % kWander.size()]), t);
  }
  e.eq.release(t);
  ASSERT_THAT(e.got, ElementsAre(9));
  e.offer(1, 1, 0, t);
  EXPECT_FALSE(e.outBy(t + 32ms, 1));
  EXPECT_TRUE(e.outBy(t + 33ms, 1));
}

TEST(DelayEqualizerTest, TheHoldIsShortenedByWhatTheFastLinkAlreadyQueued) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  // A flow striped over both links, past its first second.
  e.offer(1, 9, 1, kT0);
  const SteadyTime t = kT0 + 2s;
  e.probe(0, 5ms, t);
  e.probe(1, 30ms, t);
  // The fast link's newest probe met a 17 ms queue.
  e.probe(0, 22ms, t + 40ms);
  e.offer(1, 1, 0, t + 50ms);
  e.eq.release(t + 57ms);
  EXPECT_THAT(e.got, ElementsAre(9));
  e.eq.release(t + 58ms);
  EXPECT_THAT(e.got, ElementsAre(9, 1));
  // The queue sample goes stale; the base delay counts again.
  e.offer(1, 2, 0, t + 300ms);
  e.eq.release(t + 324ms);
  EXPECT_THAT(e.got, ElementsAre(9, 1));
  e.eq.release(t + 325ms);
  EXPECT_THAT(e.got, ElementsAre(9, 1, 2));
}

TEST(DelayEqualizerTest, OnlyLiveLinksCountAndNoHoldExceedsTheCap) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.probe(2, 800ms, kT0);
  e.eq.setLiveLinks(0b011);
  e.offer(1, 1, 0, kT0);
  e.eq.release(kT0 + 25ms);
  EXPECT_THAT(e.got, ElementsAre(1));
  e.eq.setLiveLinks(0b001);  // the slow links died: nothing to wait for
  e.offer(2, 2, 0, kT0 + 30ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
  e.eq.setLiveLinks(0b111);  // an 800 ms link: the wait stops at the cap
  e.offer(3, 3, 0, kT0 + 40ms);
  e.eq.release(kT0 + 40ms + kEqualizerMaxHold - 1ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
  e.eq.release(kT0 + 40ms + kEqualizerMaxHold);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3));
}

TEST(DelayEqualizerTest, AFlowLeavingItsFirstSecondDoesNotOvertakeItsOwnWaitingPackets) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  e.offer(1, 1, 0, kT0);
  e.eq.release(kT0 + 25ms);
  e.offer(1, 2, 0, kT0 + 990ms);   // still young: due at +1002.5 ms
  e.offer(1, 3, 0, kT0 + 1001ms);  // no longer held, but 2 still waits
  EXPECT_THAT(e.got, ElementsAre(1));
  e.eq.release(kT0 + 1003ms);
  EXPECT_THAT(e.got, ElementsAre(1, 2, 3));
}

TEST(DelayEqualizerTest, APacketReleasedLateByTheReorderBufferWaitsOnlyTheRest) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  // A striped flow's packet arrived at t over the fast link and was released
  // by the reorder buffer 20 ms later: due at t + 25 ms.
  e.offer(1, 9, 1, kT0);
  const SteadyTime t = kT0 + 2s;
  e.offer(1, 1, 0, t, t + 20ms);
  e.eq.release(t + 24ms);
  EXPECT_THAT(e.got, ElementsAre(9));
  e.eq.release(t + 25ms);
  EXPECT_THAT(e.got, ElementsAre(9, 1));
}

TEST(DelayEqualizerTest, AFullLineLetsItsOldestGoRatherThanDropAnything) {
  Equalizer e;
  e.probe(0, 5ms, kT0);
  e.probe(1, 30ms, kT0);
  for (size_t i = 0; i < kEqualizerMaxHeld + 3; ++i) e.offer(1, static_cast<uint8_t>(i), 0, kT0);
  EXPECT_EQ(e.got.size(), 3u);
  EXPECT_EQ(e.eq.stats().waiting, kEqualizerMaxHeld);
  e.eq.release(kT0 + 25ms);
  ASSERT_EQ(e.got.size(), kEqualizerMaxHeld + 3);
  for (size_t i = 0; i < e.got.size(); ++i) EXPECT_EQ(e.got[i], static_cast<int>(i % 256)) << i;
}

TEST(DelayEqualizerTest, ClockStampsFromOppositeEndsOfTheRangeHoldAtMostTheCap) {
  // A peer's stamps may be anything; the delay difference must neither
  // overflow (the sanitizer build checks) nor hold a packet past the cap.
  Equalizer e;
  constexpr int64_t kFar = (int64_t{1} << 62) + (int64_t{1} << 61);
  e.eq.noteProbe(0, 0, steadyNanos(kT0) - kFar, kT0);  // a delay near the top of the range
  e.eq.noteProbe(1, 1, steadyNanos(kT0) + kFar, kT0);  // and one near the bottom
  e.eq.setLiveLinks(0b11);
  e.offer(1, 1, 1, kT0);
  e.offer(1, 2, 0, kT0);
  e.eq.release(kT0 + kEqualizerMaxHold);
  EXPECT_THAT(e.got, ElementsAre(1, 2));
}

}  // namespace
}  // namespace korvane
