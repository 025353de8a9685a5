#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cmath>
#include <set>

#include "bond/loops.h"
#include "bond/session.h"
#include "session_fixture.h"

namespace korvane {
namespace {

using sessiontest::dataPayload;
using sessiontest::ipPacket;
using sessiontest::serverDatagram;
using sessiontest::SessionFixture;

// IP protocol numbers, as ipPacket writes them to byte 9 of the header. The session picks the
// class from them: TCP is ordered (0), while UDP and ICMP are direct (1).
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmp = 1;

// The number is eight bytes long and starts at offset 2, behind the class byte and the link byte.
uint64_t sequenceOf(const serverDatagram& d) { return getU64(d.payload.data() + 2); }

// Everything the server received on any link, data datagrams only.
std::vector<serverDatagram> dataOf(SessionFixture& f) {
  // Draining consumes the queues, so parity, probes and other types are gone after this call too.
  // The result runs link by link, which is not the order of sending when several links were used.
  std::vector<serverDatagram> out;
  for (size_t i = 0; i < f.pairs.size(); ++i) {
    for (auto& d : f.drain(i)) {
      if (d.type == kMsgData) out.push_back(std::move(d));
    }
  }
  return out;
}

TEST(SessionSend, ClassesAndSequenceNumbersPerClass) {
  SessionFixture f(1);
  struct row {
    uint8_t proto;
    uint8_t wantClass;
    uint64_t wantSequence;
  };
  // Each class has its own counter, and UDP and ICMP share the direct one. The three TCP packets
  // therefore get 0, 1, 2 and the three others get 0, 1, 2 as well, however they are interleaved.
  const row rows[] = {{kTcp, 0, 0}, {kUdp, 1, 0}, {kTcp, 0, 1}, {kIcmp, 1, 1}, {kTcp, 0, 2}, {kUdp, 1, 2}};
  for (const row& r : rows) f.s->sendPacket(ipPacket(r.proto, 60, {10, 0, 0, 2}, r.proto));
  auto got = f.drain(0);
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, kMsgData);
    EXPECT_EQ(got[i].payload[0], rows[i].wantClass);
    EXPECT_EQ(got[i].payload[1], 0);
    EXPECT_EQ(sequenceOf(got[i]), rows[i].wantSequence);
    EXPECT_EQ(got[i].payload[10], 0);
    // The packet follows the header unchanged.
    EXPECT_EQ(std::vector<uint8_t>(got[i].payload.begin() + kDataHeaderSize, got[i].payload.end()),
              ipPacket(rows[i].proto, 60, {10, 0, 0, 2}, rows[i].proto));
  }
  EXPECT_EQ(f.s->tunRead.load(), std::size(rows));
  EXPECT_EQ(f.s->tunSent.load(), std::size(rows));
  EXPECT_EQ(f.s->tunDropped.load(), 0u);
  EXPECT_EQ(f.links[0]->pktsUp.load(), std::size(rows));
}

TEST(SessionSend, RefusesShortAndNonIPv4Packets) {
  SessionFixture f(1);
  struct row {
    const char* name;
    std::vector<uint8_t> packet;
    bool sent;
  };
  // Only the version nibble differs from a packet that would be sent, so the refusal can come from
  // nothing else.
  std::vector<uint8_t> v6 = ipPacket(kUdp, 60);
  v6[0] = 0x60;
  // 20 bytes is the smallest IPv4 header and the smallest packet that is accepted; 19 is one short
  // of it.
  const row rows[] = {
      {"20 bytes", ipPacket(kUdp, 20), true},
      {"19 bytes", ipPacket(kUdp, 19), false},
      {"empty", {}, false},
      {"IPv6", v6, false},
  };
  // The session's counter is never reset between rows, so the expected value grows along with it
  // and ends at 3. tunRead counts refused packets too and ends at 4.
  uint64_t dropped = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    f.s->sendPacket(r.packet);
    if (!r.sent) ++dropped;
    EXPECT_EQ(f.drain(0).size(), r.sent ? 1u : 0u);
    EXPECT_EQ(f.s->tunDropped.load(), dropped);
  }
  EXPECT_EQ(f.s->tunRead.load(), std::size(rows));
}

TEST(SessionSend, NoUsableLinkDropsThePacket) {
  SessionFixture f(2);
  // The links keep their sockets and stay started; being disabled is enough to rule them out. The
  // packet must then count as dropped and not as sent.
  for (auto& link : f.links) link->Enabled = false;
  f.s->sendPacket(ipPacket(kUdp));
  EXPECT_EQ(f.s->tunDropped.load(), 1u);
  EXPECT_EQ(f.s->tunSent.load(), 0u);
}

TEST(SessionSend, AppPinnedPacketsAreDirectOnTheirLinkWithoutParity) {
  SessionFixture f(2, 2, 1);
  // The callback returns the index of the link to pin to, or -1 to leave the choice to the
  // session. Here TCP goes to link 1 and the rest is unpinned.
  f.s->appPath = [](std::span<const uint8_t> packet) { return packet[9] == kTcp ? 1 : -1; };
  // With FEC at 2:1, four ordinary TCP packets would complete two blocks. Parity for pinned
  // packets would thus show up among the four datagrams expected on link 1.
  for (int i = 0; i < 4; ++i) f.s->sendPacket(ipPacket(kTcp));
  EXPECT_TRUE(f.drain(0).empty());
  auto got = f.drain(1);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, kMsgData) << "a pinned packet must get no parity";
    EXPECT_EQ(got[i].payload[0], kClassDirect);
    EXPECT_EQ(got[i].payload[1], 1);
    EXPECT_EQ(sequenceOf(got[i]), i) << "pinned TCP takes the direct counter";
  }
  // An unpinned UDP packet then continues the direct counter.
  f.s->sendPacket(ipPacket(kUdp));
  // Unpinned traffic may take either link, so both are read. The four pinned packets used direct
  // numbers 0 to 3, which makes this one 4.
  auto next = dataOf(f);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(sequenceOf(next[0]), 4u);
}

TEST(SessionSend, FecParityFollowsTheBlockOnAnotherLink) {
  SessionFixture f(2, 10, 1);
  // Both alive, link 0 faster: small packets take it.
  f.links[0]->rtt.store(0.02);
  f.links[1]->rtt.store(0.03);
  // Each datagram is kept with the link it came from, because the test is about where data and
  // parity go relative to each other.
  std::vector<std::pair<size_t, serverDatagram>> all;
  // Ten packets fill exactly one 10:1 block, so the single parity shard is due with the last of
  // them.
  for (int i = 0; i < 10; ++i) f.s->sendPacket(ipPacket(kTcp, 100, {10, 0, 0, 2}, static_cast<uint8_t>(i)));
  for (size_t link = 0; link < 2; ++link) {
    for (auto& d : f.drain(link)) all.emplace_back(link, std::move(d));
  }
  size_t data = 0;
  std::vector<size_t> parityLinks;
  std::set<size_t> dataLinks;
  for (auto& [link, d] : all) {
    if (d.type == kMsgData) {
      ++data;
      dataLinks.insert(link);
    } else if (d.type == kMsgParity) {
      parityLinks.push_back(link);
      EXPECT_EQ(d.payload[1], 10) << "k in the shard header";
    }
  }
  EXPECT_EQ(data, 10u);
  EXPECT_EQ(dataLinks, std::set<size_t>{0}) << "small packets take the fast lane";
  EXPECT_EQ(parityLinks, std::vector<size_t>{1}) << "parity avoids the data's link";
  EXPECT_EQ(f.links[0]->pktsUp.load() + f.links[1]->pktsUp.load(), 11u);

  // With the other link dead, the parity shares the data's link.
  f.links[1]->started.store(false);
  // The first block was complete, so these ten start a new one and again yield one shard: 11
  // datagrams, with the parity last.
  for (int i = 0; i < 10; ++i) f.s->sendPacket(ipPacket(kTcp, 100));
  auto onlyLink = f.drain(0);
  EXPECT_EQ(onlyLink.size(), 11u);
  EXPECT_EQ(onlyLink.back().type, kMsgParity);
}

TEST(SessionSend, SendFailureRaisesLossAndNothingElse) {
  SessionFixture f(1);
  f.pairs[0]->a->failSends(Error("network is unreachable"));
  f.s->send(0, kMsgPing, std::vector<uint8_t>(9, 0));
  // Each failure moves the estimate a tenth of the way towards 1: 0.9 * 0 + 0.1 = 0.1, then 0.9 *
  // 0.1 + 0.1 = 0.19.
  EXPECT_DOUBLE_EQ(f.links[0]->loss.load(), 0.1);
  f.s->send(0, kMsgPing, std::vector<uint8_t>(9, 0));
  EXPECT_NEAR(f.links[0]->loss.load(), 0.19, 1e-12);
  EXPECT_EQ(f.links[0]->pktsUp.load(), 0u);
  // Without a cap, n failures would give 1 - 0.9^n, which passes 0.5 at the seventh. Fifty more
  // are far beyond that, so the exact 0.5 shows the cap, while the failure counter goes on to 2 +
  // 50 = 52.
  for (int i = 0; i < 50; ++i) f.s->send(0, kMsgPing, std::vector<uint8_t>(9, 0));
  EXPECT_DOUBLE_EQ(f.links[0]->loss.load(), 0.5) << "the estimate never exceeds 0.5";
  EXPECT_EQ(f.s->sendFailed.load(), 52u);
}

TEST(SessionSend, PacketsOfOneReadLeaveTogetherInOrderWithTheLast) {
  // Four TCP packets of one large read (the last of three sizes shorter): held
  // while more follow, then sent in one batch, in order, each one whole and
  // opened by the server like any other.
  SessionFixture f(1);
  const size_t sizes[] = {1000, 1000, 1000, 400};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // The second argument says that more packets of the same read follow. It is true for the first
    // three and false for the last, which releases the batch.
    f.s->sendPacket(ipPacket(kTcp, sizes[i], {10, 0, 0, 2}, static_cast<uint8_t>(i)), i + 1 < std::size(sizes));
    if (i + 1 < std::size(sizes)) {
      EXPECT_EQ(f.pairs[0]->b->queued(), 0u) << "held while more follow";
    }
  }
  auto got = f.drain(0);
  ASSERT_EQ(got.size(), std::size(sizes));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(sequenceOf(got[i]), i);
    EXPECT_EQ(std::vector<uint8_t>(got[i].payload.begin() + kDataHeaderSize, got[i].payload.end()),
              ipPacket(kTcp, sizes[i], {10, 0, 0, 2}, static_cast<uint8_t>(i)));
  }
  EXPECT_EQ(f.links[0]->pktsUp.load(), std::size(sizes));

  // A larger packet after a smaller one cannot share the batch: the batch goes
  // first, and order holds.
  f.s->sendPacket(ipPacket(kTcp, 400), true);
  f.s->sendPacket(ipPacket(kTcp, 1000), true);
  // The 1000-byte packet pushed out the held 400-byte one and is now held itself, so exactly one
  // datagram has left.
  EXPECT_EQ(f.pairs[0]->b->queued(), 1u);
  // A direct packet without the flag ends the run. The held ordered packet must leave before it,
  // or it would be stuck until the next send.
  f.s->sendPacket(ipPacket(kUdp, 60));
  got = f.drain(0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(sequenceOf(got[0]), 4u);
  EXPECT_EQ(sequenceOf(got[1]), 5u);
  EXPECT_EQ(got[2].payload[0], 1) << "the direct packet last";

  // A last packet that is refused still sends the batch.
  f.s->sendPacket(ipPacket(kTcp, 1000), true);
  // Ten bytes are too few for an IPv4 packet, but the call also says that nothing follows. The
  // refusal must not return before the batch is flushed, or the packet before it would stay
  // behind.
  f.s->sendPacket(std::vector<uint8_t>(10, 0x45));
  EXPECT_EQ(f.drain(0).size(), 1u);
}

TEST(SessionSend, SendIgnoresBadIndexAndClosedLinks) {
  SessionFixture f(1);
  // The session has one link, so index 5 is out of range and must be ignored without touching any
  // link.
  f.s->send(5, kMsgPing, std::vector<uint8_t>(9, 0));
  f.links[0]->closeConn();
  f.s->send(0, kMsgPing, std::vector<uint8_t>(9, 0));
  EXPECT_EQ(f.links[0]->loss.load(), 0.0) << "a link without a socket is skipped, not failed";
  EXPECT_EQ(f.pairs[0]->b->queued(), 0u);
}

TEST(SessionSend, ConfigCarriesMtuAndLinkCountOnEveryLink) {
  SessionFixture f(3);
  f.s->sendConfig(1280);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = f.drain(i);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, kMsgConfig);
    // The MTU comes first, high byte first, then the number of links: 1280 is 0x0500, so the
    // payload is 05 00 03.
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{0x05, 0x00, 3}));
  }
  // An MTU of 0 means there is nothing to announce, so no datagram goes out.
  f.s->sendConfig(0);
  EXPECT_TRUE(f.drain(0).empty());
}

TEST(SessionReceive, DataIsDeliveredOnlyForOurTunnelAddress) {
  SessionFixture f(1);  // slot 2: 10.77.0.2
  struct row {
    const char* name;
    std::vector<uint8_t> payload;
    bool delivered;
  };
  // The rows use the direct class, so nothing waits for an earlier number and each verdict shows
  // at once. The last payload is too short to hold even the data header.
  const row rows[] = {
      {"direct to us", dataPayload(1, 0, ipPacket(kUdp, 40, {10, 77, 0, 2})), true},
      {"direct to slot 3", dataPayload(1, 1, ipPacket(kUdp, 40, {10, 77, 0, 3})), false},
      {"packet of 19 bytes", dataPayload(1, 2, std::vector<uint8_t>(19, 0x45)), false},
      {"payload of 10 bytes", std::vector<uint8_t>(10, 1), false},
  };
  size_t want = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    f.receive(0, kMsgData, r.payload);
    if (r.delivered) ++want;
    EXPECT_EQ(f.deliveredPackets().size(), want);
  }
  // Rejected counts datagrams that could not be opened. These were all sealed properly and only
  // their contents were refused, so the counter stays at 0.
  EXPECT_EQ(f.s->rxRejected.load(), 0u);
  EXPECT_EQ(f.links[0]->pktsDown.load(), std::size(rows)) << "all opened, so all counted";
}

TEST(SessionReceive, OrderedDataIsReorderedAndRebuiltFromParity) {
  SessionFixture f(1, 2, 1);
  const auto p0 = ipPacket(kTcp, 50, {10, 77, 0, 2}, 0xA0);
  const auto p1 = ipPacket(kTcp, 70, {10, 77, 0, 2}, 0xA1);
  const auto p2 = ipPacket(kTcp, 60, {10, 77, 0, 2}, 0xA2);
  const auto p3 = ipPacket(kTcp, 60, {10, 77, 0, 2}, 0xA3);
  // This encoder plays the server's part. It must use the session's 2:1 setting and the same
  // numbers, as the parity is computed over packets 0 and 1.
  fecEncoder enc(2, 1);
  enc.push(0, p0);
  auto parity = enc.push(1, p1);
  ASSERT_EQ(parity.size(), 1u);

  // Packet 0 is lost; 1 waits for it, the parity rebuilds it, then both go.
  f.receiveData(0, 0, 1, p1);
  EXPECT_TRUE(f.deliveredPackets().empty());
  f.receive(0, kMsgParity, parity[0]);
  EXPECT_EQ(f.s->fecRecover.load(), 1u);
  // 3 before 2: held back until 2 arrives.
  f.receiveData(0, 0, 3, p3);
  f.receiveData(0, 0, 2, p2);
  auto got = f.deliveredPackets();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], p0);
  EXPECT_EQ(got[1], p1);
  EXPECT_EQ(got[2], p2);
  EXPECT_EQ(got[3], p3);
}

TEST(SessionReceive, RebuiltPacketsGetTheChecksOfReceivedOnes) {
  // Packet 0 of a 2:1 block is rebuilt from parity, whether the parity comes
  // before or after packet 1; only one that could have arrived as data is
  // delivered.
  const auto good = ipPacket(kTcp, 70, {10, 77, 0, 2}, 0xB1);
  struct row {
    const char* name;
    std::vector<uint8_t> lost;
    bool delivered;
  };
  // A packet of 19 bytes or for another slot could not have passed as received data, so rebuilding
  // it must not let it through either.
  const row rows[] = {
      {"for us", ipPacket(kTcp, 50, {10, 77, 0, 2}, 0xB0), true},
      {"for slot 3", ipPacket(kTcp, 50, {10, 77, 0, 3}, 0xB0), false},
      {"19 bytes", std::vector<uint8_t>(19, 0x45), false},
  };
  for (const row& r : rows) {
    for (const bool parityLast : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (parityLast ? ", parity last" : ", data last"));
      // A new session per combination keeps counters, reorder state and FEC blocks from leaking
      // into the next one, since every run uses numbers 0 and 1 again.
      SessionFixture f(1, 2, 1);
      fecEncoder enc(2, 1);
      enc.push(0, r.lost);
      const auto parity = enc.push(1, good);
      ASSERT_EQ(parity.size(), 1u);
      if (!parityLast) f.receive(0, kMsgParity, parity[0]);
      f.receiveData(0, 0, 1, good);
      if (parityLast) f.receive(0, kMsgParity, parity[0]);
      // The counter covers only rebuilt packets that pass the checks; for the two bad rows it
      // stays 0 although the block was complete.
      EXPECT_EQ(f.s->fecRecover.load(), r.delivered ? 1u : 0u);
      const auto got = f.deliveredPackets();
      // Only copies of the lost packet are counted. What becomes of the good one is not asserted
      // here.
      EXPECT_EQ(std::count(got.begin(), got.end(), r.lost), r.delivered ? 1 : 0);
    }
  }
}

TEST(SessionReceive, APacketWhoseHoleWasSkippedIsDeliveredLateOnce) {
  SessionFixture f(1);
  const auto p0 = ipPacket(kTcp, 50, {10, 77, 0, 2}, 0xC0);
  const auto p1 = ipPacket(kTcp, 50, {10, 77, 0, 2}, 0xC1);
  const auto p2 = ipPacket(kTcp, 50, {10, 77, 0, 2}, 0xC2);
  f.receiveData(0, 0, 0, p0);
  f.receiveData(0, 0, 2, p2);
  // The wait for 1 runs out: 2 goes on without it.
  f.s->reorder.tick(steadyNow() + std::chrono::seconds(1));
  EXPECT_EQ(f.deliveredPackets().size(), 2u);
  // 1 was only delayed (reordered inside its link): it still goes, once.
  f.receiveData(0, 0, 1, p1);
  f.receiveData(0, 0, 1, p1);
  const auto got = f.deliveredPackets();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], p1);
  housekeeping(*f.s, steadyNow());
  EXPECT_EQ(f.s->holesSkipped.load(), 1u);
  EXPECT_EQ(f.s->lateDelivered.load(), 1u);
}

TEST(SessionRateProbes, ProbesAreAnsweredOnTheirLinkAndAnswersReachTheScheduler) {
  SessionFixture f(2);
  const auto p0 = ipPacket(kTcp, 60, {10, 77, 0, 2}, 0xB0);
  const auto p2 = ipPacket(kTcp, 60, {10, 77, 0, 2}, 0xB2);
  // The server's probe on link 1 says every number below 2 was sent before
  // it; with 0 delivered and 2 held, 1 is then proven lost on link 1 and, as
  // link 0 passed 3, on link 0 too.
  // Link 1's stamp makes it look a second quicker than link 0, so nothing
  // that comes over link 0 is held back for link 1's delay.
  f.receive(0, kMsgRateProbe, encodeRateProbe(rateProbe{.index = 0, .sentAt = 1, .sentBelow = 0}));
  f.receive(1, kMsgRateProbe, encodeRateProbe(rateProbe{.index = 1, .sentAt = 1'000'000'001, .sentBelow = 0}));
  // Both links are read to clear the answers to these first probes. Later drains then hold only
  // what the next steps cause.
  EXPECT_EQ(f.drain(0).size(), 1u);
  EXPECT_EQ(f.drain(1).size(), 1u);
  f.receiveData(0, 0, 0, p0);
  f.receive(0, kMsgData, [&] {
    auto d = dataPayload(0, 2, p2);
    d[1] = 0;  // the server's link 0
    return d;
  }());
  EXPECT_EQ(f.deliveredPackets().size(), 1u) << "link 1 has passed nothing yet: 1 may be on it";
  // Link 0 went past 1 when number 2 arrived over it, and sentBelow 2 now says the same for link
  // 1. No link can still bring 1, so the hole closes without any clock moving.
  f.receive(1, kMsgRateProbe,
            encodeRateProbe(rateProbe{.index = 1, .sentAt = 42, .sentBytes = 7, .sentBelow = 2}));
  EXPECT_EQ(f.deliveredPackets().size(), 2u) << "1 is proven lost and skipped without waiting";

  // Each probe was answered on its own link, with that link's receive count.
  auto answers = f.drain(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, kMsgRateEcho);
  auto echo = decodeRateEcho(answers[0].payload);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->probe.sentAt, 42);
  EXPECT_EQ(echo->probe.sentBytes, 7u);
  // The probe was the last datagram received on link 1, so the count in the answer, which includes
  // the probe itself, still equals the link's counter.
  EXPECT_EQ(echo->receivedBytes, f.links[1]->bytesDown.load());
  EXPECT_TRUE(f.drain(0).empty());

  // Our own probes go out on every link; an answer turns on placement by the
  // peer's measurements.
  EXPECT_FALSE(f.s->sched.answering());
  f.s->sendRateProbes();
  for (size_t i = 0; i < 2; ++i) {
    auto sent = f.drain(i);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].type, kMsgRateProbe);
    auto probe = decodeRateProbe(sent[0].payload);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->index, i);
    // The answer returns the probe unchanged, so the session gets its own stamp back and can work
    // out a round trip, checked below as a base RTT above 0.
    rateEcho answer{.probe = *probe, .receivedBytes = 100, .receivedAt = 5};
    f.receive(i, kMsgRateEcho, encodeRateEcho(answer));
  }
  EXPECT_TRUE(f.s->sched.answering());
  EXPECT_GT(f.s->sched.modelBaseRtt(0), 0);
  // Short or malformed probe payloads are ignored.
  f.receive(0, kMsgRateProbe, std::vector<uint8_t>(kRateProbeSize - 1, 0));
  EXPECT_TRUE(f.drain(0).empty());
}

// Answers every rate probe the session sends, as a relay that speaks them.
void answerProbes(SessionFixture& f) {
  // After this the session treats the relay as one that speaks the extensions, which it needs
  // before it keeps packets for resending. Draining also discards what was queued. A failed ASSERT
  // leaves only this helper, not the test that called it.
  f.s->sendRateProbes();
  for (size_t i = 0; i < f.links.size(); ++i) {
    for (const serverDatagram& d : f.drain(i)) {
      auto probe = decodeRateProbe(d.payload);
      ASSERT_TRUE(probe.has_value());
      f.receive(i, kMsgRateEcho, encodeRateEcho(rateEcho{.probe = *probe, .receivedBytes = 0, .receivedAt = 5}));
    }
  }
}

using sentPackets = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

// Every data datagram the server end read on `link`, with the sequence number
// and packet.
sentPackets sentDataOn(SessionFixture& f, size_t link) {
  sentPackets out;
  for (const serverDatagram& d : f.drain(link)) {
    // Other types are skipped but already consumed, so a caller that also wants parity or probes
    // must drain the link itself.
    if (d.type != kMsgData) continue;
    out.emplace_back(getU64(d.payload.data() + 2),
                     std::vector<uint8_t>(d.payload.begin() + kDataHeaderSize, d.payload.end()));
  }
  return out;
}

// The same, over every link.
sentPackets sentData(SessionFixture& f) {
  sentPackets out;
  for (size_t i = 0; i < f.links.size(); ++i) {
    sentPackets on = sentDataOn(f, i);
    out.insert(out.end(), on.begin(), on.end());
  }
  return out;
}

TEST(SessionResend, KeptPacketsAreSentAgainOnTwoLinksWhenTheRelayAsks) {
  SessionFixture f(2);
  // The ask takes in every ordered number this test sends, 0 to 2, so what comes back depends only
  // on what the session kept.
  const std::vector<uint8_t> ask = encodeResendAsk(std::vector<resendRange>{{0, 3}});
  // A relay that never answered rate probes does not ask: nothing is kept.
  f.s->sendPacket(ipPacket(kTcp, 60, {10, 0, 0, 2}, 0xA0));
  EXPECT_EQ(sentData(f).size(), 1u);
  f.receive(0, kMsgResendAsk, ask);
  EXPECT_TRUE(sentData(f).empty());

  answerProbes(f);
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t tag : {0xB1, 0xB2}) {
    packets.push_back(ipPacket(kTcp, 60, {10, 0, 0, 2}, tag));
    f.s->sendPacket(packets.back());
  }
  f.s->sendPacket(ipPacket(17, 60));  // direct traffic is never kept
  // Two ordered packets and one direct. Reading them here also empties the links, so the datagrams
  // found next are resends alone.
  EXPECT_EQ(sentData(f).size(), 3u);
  f.receive(1, kMsgResendAsk, ask);  // 0 was sent before the relay answered; 1 and 2 are kept
  // Each goes out once on each link, so one more loss does not lose it.
  for (size_t link = 0; link < f.links.size(); ++link) {
    sentPackets again = sentDataOn(f, link);
    // Pairs sort by sequence number first, so the check does not depend on the order in which the
    // packets are resent.
    std::sort(again.begin(), again.end());
    EXPECT_THAT(again, ::testing::ElementsAre(std::make_pair(uint64_t{1}, packets[0]),
                                              std::make_pair(uint64_t{2}, packets[1])))
        << "link " << link;
  }
  // Two kept packets on two links each make four datagrams.
  EXPECT_EQ(f.s->resent.load(), 4u);
  // Once only, and a malformed ask changes nothing.
  f.receive(0, kMsgResendAsk, ask);
  f.receive(0, kMsgResendAsk, std::vector<uint8_t>{5, 0, 0});
  EXPECT_TRUE(sentData(f).empty());
}

// A probe tells the relay which numbers are on their way; numbers still in a
// batch are not, and a probe that overtook them would make the relay give
// them up.
TEST(SessionRateProbes, ProbesCountOnlyNumbersThatLeft) {
  SessionFixture f(2);
  // Sends a round of probes and returns the lowest mark among them. It drains both links, so data
  // that left earlier is thrown away; if no probe was seen, the result is UINT64_MAX and the
  // comparison fails.
  const auto sentBelow = [&f] {
    f.s->sendRateProbes();
    uint64_t mark = UINT64_MAX;
    for (size_t i = 0; i < 2; ++i) {
      for (const serverDatagram& d : f.drain(i)) {
        if (d.type == kMsgRateProbe) mark = std::min(mark, decodeRateProbe(d.payload)->sentBelow);
      }
    }
    return mark;
  };
  f.s->sendPacket(ipPacket(kTcp, 60));
  // Number 0 has left, and the mark is the first number that has not, so it is 1.
  EXPECT_EQ(sentBelow(), 1u);
  f.s->sendPacket(ipPacket(kTcp, 60), true);
  f.s->sendPacket(ipPacket(17, 60), true);
  f.s->sendPacket(ipPacket(kTcp, 60), true);
  // Ordered numbers 1 and 2 are already assigned but sit in the batch, with a direct packet
  // between them, so the mark must not move yet.
  EXPECT_EQ(sentBelow(), 1u);
  f.s->sendPacket(ipPacket(17, 60));
  // The last packet released the run. Numbers 1 and 2 are out, so the mark goes from 1 to 3 in one
  // step; direct packets have their own counter and add nothing.
  EXPECT_EQ(sentBelow(), 3u);
  // A run of direct packets alone moves nothing.
  f.s->sendPacket(ipPacket(17, 60), true);
  f.s->sendPacket(ipPacket(17, 60));
  EXPECT_EQ(sentBelow(), 3u);
}

TEST(SessionResend, AHoleTheLinksProveLostIsAskedForAndFilledByTheResend) {
  SessionFixture f(2);
  // The tag is the sequence number, so the content of a delivered packet tells which number it
  // was.
  const auto packet = [](uint8_t tag) { return ipPacket(kTcp, 60, {10, 77, 0, 2}, tag); };
  const auto onLink = [&](uint8_t link, uint64_t sequence) {
    auto d = dataPayload(0, sequence, packet(static_cast<uint8_t>(sequence)));
    // The link byte in the header has to name the link that carries the datagram, since the
    // session judges from it which numbers each link has passed.
    d[1] = link;
    return d;
  };
  // One fixed instant: both links' probes then read the same delay, so the
  // young flow is held for neither and only the hole decides what waits.
  const SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  f.s->clock.steady = [now] { return now; };
  for (size_t i = 0; i < 2; ++i) {
    f.receive(i, kMsgRateProbe, encodeRateProbe(rateProbe{.index = static_cast<uint8_t>(i), .sentAt = 1}));
  }
  answerProbes(f);  // the relay speaks the extensions
  // Clears the echoes and anything else queued so far, so that the asks are counted from a clean
  // start.
  for (size_t i = 0; i < 2; ++i) f.drain(i);
  // Number 0 is delivered at once. Then 2 on link 0 and 3 on link 1 each overtake 1, and only with
  // the second is it proven that neither link still carries it.
  f.receive(0, kMsgData, onLink(0, 0));
  f.receive(0, kMsgData, onLink(0, 2));
  f.receive(1, kMsgData, onLink(1, 3));  // both links passed 1: lost
  EXPECT_EQ(f.deliveredPackets().size(), 1u) << "2 and 3 wait for the resend";
  // The ask goes on both links, so one lossy link cannot lose it.
  for (size_t i = 0; i < 2; ++i) {
    std::vector<serverDatagram> asks;
    for (serverDatagram& d : f.drain(i)) {
      if (d.type == kMsgResendAsk) asks.push_back(std::move(d));
    }
    ASSERT_EQ(asks.size(), 1u) << "link " << i;
    EXPECT_EQ(decodeResendAsk(asks[0].payload), (std::vector<resendRange>{{1, 1}}));
  }
  EXPECT_EQ(f.s->resendAsked.load(), 1u);
  // The resend comes as ordinary data under its old number. It fills the hole, so 1, 2 and 3 are
  // released in order and nothing counts as skipped.
  f.receive(1, kMsgData, onLink(1, 1));
  const auto got = f.deliveredPackets();
  ASSERT_EQ(got.size(), 4u);
  for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], packet(i));
  EXPECT_EQ(f.s->reorder.stats().skipped, 0u);
}

// Between probes a link's map goes out on its own, unanswered, once the relay
// answers probes and the link carried enough since its last probe or map; a
// map from the relay shows a loss at once, as one on a probe does.
TEST(SessionRateProbes, LinkMapsGoBetweenProbesAndShowLossesAtOnce) {
  SessionFixture f(2);
  const auto mapsOn = [&f](size_t link) {
    std::vector<linkMap> maps;
    for (const serverDatagram& d : f.drain(link)) {
      EXPECT_NE(d.type, kMsgRateProbe);
      if (d.type == kMsgLinkMap) maps.push_back(decodeLinkMap(d.payload).value());
    }
    return maps;
  };
  const auto numbersIn = [](const linkMap& map) {
    std::vector<uint64_t> out;
    for (uint64_t n = map.first; n < map.first + map.count; ++n) {
      if (map.has(n)) out.push_back(n);
    }
    return out;
  };
  const auto send = [&f](int packets) {
    for (int i = 0; i < packets; ++i) f.s->sendPacket(ipPacket(kTcp, 60, {10, 0, 0, 2}, static_cast<uint8_t>(i)));
  };
  send(20);
  f.s->sendLinkMaps();
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(mapsOn(i).empty()) << "a relay that never answered gets no maps";

  answerProbes(f);
  send(20);
  std::array<std::vector<uint64_t>, 2> sentOn;
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& [sequence, packet] : sentDataOn(f, i)) sentOn[i].push_back(sequence);
  }
  f.s->sendLinkMaps();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::vector<linkMap> maps = mapsOn(i);
    if (sentOn[i].size() < kLinkMapMinCarried) {
      EXPECT_TRUE(maps.empty());
      continue;
    }
    ASSERT_EQ(maps.size(), 1u);
    EXPECT_EQ(numbersIn(maps[0]), sentOn[i]);
  }
  // Three more: too few for a map of their own, so the next probes name them.
  send(3);
  std::vector<uint64_t> lately;
  for (size_t i = 0; i < 2; ++i) {
    for (const auto& [sequence, packet] : sentDataOn(f, i)) lately.push_back(sequence);
  }
  f.s->sendLinkMaps();
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(mapsOn(i).empty());
  f.s->sendRateProbes();
  std::vector<uint64_t> named;
  for (size_t i = 0; i < 2; ++i) {
    for (const serverDatagram& d : f.drain(i)) {
      ASSERT_EQ(d.type, kMsgRateProbe);
      for (uint64_t n : numbersIn(decodeLinkMap(d.payload).value())) named.push_back(n);
    }
  }
  std::sort(named.begin(), named.end());
  std::sort(lately.begin(), lately.end());
  EXPECT_EQ(named, lately);

  // The relay's map on link 0 names 1 and 2; 1 never came. It is asked for
  // at once, though link 1 has passed nothing yet, and the map is not
  // answered.
  const SteadyTime now = SteadyTime{} + std::chrono::hours(1);
  f.s->clock.steady = [now] { return now; };
  for (size_t i = 0; i < 2; ++i) {
    f.receive(i, kMsgRateProbe, encodeRateProbe(rateProbe{.index = static_cast<uint8_t>(i), .sentAt = 1}));
    f.drain(i);
  }
  f.receiveData(0, 0, 0, ipPacket(kTcp, 60, {10, 77, 0, 2}, 0));
  f.receiveData(0, 0, 2, ipPacket(kTcp, 60, {10, 77, 0, 2}, 2));
  linkMap relayMap;
  relayMap.first = 1;
  relayMap.count = 2;
  relayMap.set(1);
  relayMap.set(2);
  f.receive(0, kMsgLinkMap, encodeRateProbe(rateProbe{.index = 0, .sentAt = 1, .sentBelow = 3}, relayMap));
  const auto answers = f.drain(0);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type, kMsgResendAsk);
  EXPECT_EQ(decodeResendAsk(answers[0].payload), (std::vector<resendRange>{{1, 1}}));
}

TEST(SessionReceive, DropEveryDropsTheNthDataDatagram) {
  SessionFixture f(1);
  f.s->dropEvery = 10;
  std::vector<uint32_t> deliveredTags;
  for (uint32_t i = 1; i <= 25; ++i) {
    auto packet = ipPacket(kUdp, 40, {10, 77, 0, 2});
    // Offset 24 lies behind the 20-byte IP header, so the counter can be written without
    // disturbing the address check.
    putU32(packet.data() + 24, i);
    f.receiveData(0, 1, i, packet);
  }
  // A truncated data payload is not counted.
  f.receive(0, kMsgData, std::vector<uint8_t>(5, 0));
  for (const auto& packet : f.deliveredPackets()) deliveredTags.push_back(getU32(packet.data() + 24));
  // Of 25 datagrams the 10th and the 20th are dropped, which leaves 23. The count ends at 25 and
  // not 26, because the truncated payload is left out.
  EXPECT_EQ(deliveredTags.size(), 23u);
  EXPECT_EQ(std::count(deliveredTags.begin(), deliveredTags.end(), 10u), 0);
  EXPECT_EQ(std::count(deliveredTags.begin(), deliveredTags.end(), 20u), 0);
  EXPECT_EQ(f.s->rxDataCount.load(), 25u);
}

TEST(SessionReceive, DropEveryCountsBeforeTheAddressCheck) {
  SessionFixture f(1);
  f.s->dropEvery = 2;
  f.receiveData(0, 1, 0, ipPacket(kUdp, 40, {10, 77, 0, 9}));  // counted 1, not ours
  f.receiveData(0, 1, 1, ipPacket(kUdp, 40, {10, 77, 0, 2}));  // counted 2: dropped
  f.receiveData(0, 1, 2, ipPacket(kUdp, 40, {10, 77, 0, 2}));  // counted 3: delivered
  EXPECT_EQ(f.deliveredPackets().size(), 1u);
}

TEST(SessionReceive, PingsOfNineBytesOrMoreAreAnswered) {
  SessionFixture f(2);
  struct row {
    size_t link;
    size_t size;
    bool answered;
  };
  // Nine bytes is the shortest ping that is answered, so 8 and 9 test both sides of that limit.
  // The 300-byte ping shows that extra length is allowed but not sent back.
  const row rows[] = {{1, 9, true}, {1, 8, false}, {0, 300, true}, {0, 0, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<uint8_t> ping(r.size);
    // Neighbouring bytes differ, so a pong copied from the wrong offset would not match.
    for (size_t i = 0; i < ping.size(); ++i) ping[i] = static_cast<uint8_t>(i + 1);
    f.receive(r.link, kMsgPing, ping);
    auto got = f.drain(r.link);
    EXPECT_TRUE(f.drain(1 - r.link).empty()) << "the pong goes back on the ping's link";
    if (!r.answered) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, kMsgPong);
    // A pong is the first nine bytes of the ping, whatever its size.
    EXPECT_EQ(got[0].payload, std::vector<uint8_t>(ping.begin(), ping.begin() + 9));
  }
}

TEST(SessionReceive, PongsUpdateRttAndCountMtuProbes) {
  SessionFixture f(1);
  std::atomic<int64_t> now{1'700'000'000'000'000'000};
  f.s->clock.unixNanos = [&now] { return now.load(); };
  struct row {
    size_t size;
    int64_t ageNanos;
    uint64_t probeSeen;
    double rtt;
  };
  // The rows run in order on one link, so each starts from the RTT the previous one left. The
  // sizes 199 and 200 bracket the limit from which a pong also counts as an MTU probe, which does
  // not depend on the stamp being usable.
  const row rows[] = {
      {9, 40'000'000, 0, 0.040},     // first sample sets rtt
      {199, 30'000'000, 0, 0.0365},  // 0.35 * 0.030 + 0.65 * 0.040
      {1000, -5'000'000, 1, 0.0365}, // a stamp from the future: counted, no sample
      {200, 6'000'000'000, 2, 0.0365},  // older than 5 s: no sample
      {8, 10'000'000, 2, 0.0365},    // too short for a stamp
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.size);
    std::vector<uint8_t> pong(r.size, 'Z');
    // The stamp is eight bytes at offset 1, which is why a pong needs nine bytes to carry one. A
    // negative age puts the stamp ahead of the clock.
    if (r.size >= 9) putU64(pong.data() + 1, static_cast<uint64_t>(now.load() - r.ageNanos));
    f.receive(0, kMsgPong, pong);
    EXPECT_EQ(f.s->probeSeen.load(), r.probeSeen);
    EXPECT_NEAR(f.links[0]->rtt.load(), r.rtt, 1e-9);
  }
}

TEST(SessionReceive, RejectedDatagramsAreCountedAndChangeNothing) {
  SessionFixture f(1);
  std::atomic<int64_t> now{1'000};
  f.s->clock.unixNanos = [&now] { return now.load(); };
  f.links[0]->lastPong.store(5);
  std::vector<uint8_t> garbage(40, 0x03);
  f.s->handleDatagram(0, garbage);
  std::vector<uint8_t> tiny(3, 0);
  f.s->handleDatagram(0, tiny);
  std::vector<uint8_t> sealed = f.server->seal(kMsgPing, std::vector<uint8_t>(9, 1));
  // The copy is taken before the original is handed over, so the second delivery has exactly the
  // same bytes whatever happens to the first buffer.
  std::vector<uint8_t> replay = sealed;
  f.s->handleDatagram(0, sealed);
  f.s->handleDatagram(0, replay);
  // All four count as datagrams. The garbage, the three-byte one and the replay are rejected, and
  // only the first copy of the ping reaches the link's counters.
  EXPECT_EQ(f.s->rxDatagrams.load(), 4u);
  EXPECT_EQ(f.s->rxRejected.load(), 3u);
  EXPECT_EQ(f.links[0]->pktsDown.load(), 1u);
  // The link counts bytes as they came over the wire: nine of payload plus what sealing adds.
  EXPECT_EQ(f.links[0]->bytesDown.load(), 9u + kSealOverhead);
  EXPECT_EQ(f.drain(0).size(), 1u) << "only the first copy of the ping is answered";
}

TEST(SessionReceive, AnyAuthenticatedDatagramKeepsTheLinkAlive) {
  SessionFixture f(1);
  std::atomic<int64_t> now{100 * kAliveWindowNanos};
  f.s->clock.unixNanos = [&now] { return now.load(); };
  f.links[0]->lastPong.store(now.load());
  // A link is alive while its last sign of life is less than one window old: one nanosecond short
  // still counts, a full window no longer does.
  EXPECT_TRUE(f.links[0]->alive(now.load() + kAliveWindowNanos - 1));
  now += kAliveWindowNanos;
  EXPECT_FALSE(f.links[0]->alive(now.load()));
  // The stamp is renewed as soon as the datagram opens, before its type matters.
  f.receive(0, 99, std::vector<uint8_t>{1});  // an unknown type still counts
  EXPECT_TRUE(f.links[0]->alive(now.load()));
  EXPECT_EQ(f.links[0]->lastPong.load(), now.load());
}

TEST(SessionNotice, CallsBackEveryTimeAndSignalsOnce) {
  SessionFixture f(1);
  std::vector<std::array<std::string, 3>> seen;
  f.s->onNotice = [&seen](const std::string& v, const std::string& u, const std::string& m) {
    seen.push_back({v, u, m});
  };
  auto text = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };

  // A notice needs at least a version line and a second line, so a version alone is not enough.
  f.receive(0, kMsgNotice, text("3.2.0"));               // no line break: ignored
  f.receive(0, kMsgNotice, text("  \nhttps://x/\n"));    // empty version: ignored
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(f.s->noticeCh.isClosed());

  // Each line is trimmed of spaces and the carriage return. The third line is blank after that, so
  // the message comes out empty rather than missing.
  f.receive(0, kMsgNotice, text(" 3.2.0 \r\n https://example.test/update \n  "));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::array<std::string, 3>{"3.2.0", "https://example.test/update", ""}));
  EXPECT_TRUE(f.s->noticeCh.isClosed());

  // The signal is already closed, yet the callback runs again. Only the first three lines are
  // used, and "extra" is ignored.
  f.receive(0, kMsgNotice, text("3.3.0\nhttps://u/\nplease update\nextra"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::array<std::string, 3>{"3.3.0", "https://u/", "please update"}));
}

TEST(SessionLife, NewSessionNormalisesSettings) {
  struct row {
    int k, p;
    std::string strategy;
    int wantK, wantP;
    std::string wantStrategy;
  };
  // A setting outside the accepted range turns FEC off as a whole: k of 1 or 17, or p of 3, gives
  // 0:0 rather than the nearest valid pair. An unknown or empty strategy falls back to "auto".
  const row rows[] = {{10, 1, "flow", 10, 1, "flow"}, {8, 2, "game", 8, 2, "game"},
                      {1, 1, "latency", 0, 0, "latency"}, {17, 1, "auto", 0, 0, "auto"},
                      {10, 3, "fastest", 0, 0, "auto"}, {0, 0, "", 0, 0, "auto"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.strategy + " " + std::to_string(r.k) + ":" + std::to_string(r.p));
    auto link = std::make_shared<pathState>();
    // No sockets, no channel and no callbacks are given; creating a session must work without
    // them.
    auto s = newSession(7, handshake{}, {link}, r.k, r.p, r.strategy, nullptr, nullptr);
    EXPECT_EQ(s->fecEnc.k(), r.wantK);
    EXPECT_EQ(s->fecEnc.p(), r.wantP);
    EXPECT_EQ(s->fecDec.k(), r.wantK);
    EXPECT_EQ(s->strategy.name(), r.wantStrategy);
    EXPECT_EQ(s->clientIP, "10.77.0.7");
    EXPECT_EQ(s->clientBytes, (std::array<uint8_t, 4>{10, 77, 0, 7}));
    // The link gets a fresh stamp at the start, so it is not taken for dead before its first
    // answer could arrive.
    EXPECT_NE(link->lastPong.load(), 0);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(s->reorder.maxWait()).count(), 20);
  }
}

TEST(SessionLife, CloseIsIdempotentAndStopsSending) {
  SessionFixture f(2);
  f.s->close();
  // The second call must find the links and signals already closed and do nothing, as the
  // fixture's destructor closes the session once more.
  f.s->close();
  EXPECT_TRUE(f.s->closed.load());
  EXPECT_TRUE(f.s->done.isClosed());
  for (auto& link : f.links) {
    EXPECT_EQ(link->conn(), nullptr);
    EXPECT_FALSE(link->started.load());
    EXPECT_FALSE(link->alive(unixNanos()));
  }
  EXPECT_TRUE(f.pairs[0]->a->isClosed());
  // Sending after close finds no socket. That is skipped like any link without one, so it does not
  // raise the loss estimate.
  f.s->send(0, kMsgPing, std::vector<uint8_t>(9, 0));
  f.s->sendPacket(ipPacket(kUdp));
  EXPECT_EQ(f.pairs[0]->b->queued() + f.pairs[1]->b->queued(), 0u);
  EXPECT_EQ(f.links[0]->loss.load(), 0.0);
  EXPECT_EQ(f.s->tunDropped.load(), 1u) << "no link is usable after close";
}

TEST(SessionEstimator, RttJitterAndSpikes) {
  struct step {
    double sample;
    double rtt;
    double jitter;
    int spikes;
  };
  struct row {
    const char* name;
    std::vector<step> steps;
  };
  // The steps of a row build on each other. A fall weighs 0.35: 0.35 * 0.050 + 0.65 * 0.100 =
  // 0.0825. A small rise weighs 0.12: 0.12 * 0.110 + 0.88 * 0.100 = 0.1012. A spike weighs 0.05
  // the first two times, so 0.040 moves to 0.048 on a sample of 0.200, and 0.2 on the third.
  // Jitter is 0.7 of the old value plus 0.3 of the distance between the sample and the previous
  // RTT.
  const row rows[] = {
      {"first sample sets rtt only", {{0.050, 0.050, 0, 0}}},
      {"a fall is followed quickly",
       {{0.100, 0.100, 0, 0}, {0.050, 0.0825, 0.015, 0}}},
      {"a small rise is followed slowly",
       {{0.100, 0.100, 0, 0}, {0.110, 0.1012, 0.003, 0}}},
      {"isolated spikes hardly move it, the third is adopted",
       {{0.040, 0.040, 0, 0},
        {0.200, 0.048, 0.048, 1},
        {0.200, 0.0556, 0.0792, 2},
        {0.200, 0.08448, 0.09876, 3},
        {0.040, 0.068912, 0.082476, 0}}},
      {"a rise of 15 ms or less is no spike", {{0.010, 0.010, 0, 0}, {0.024, 0.01168, 0.0042, 0}}},
      {"out of range samples change nothing",
       {{0.030, 0.030, 0, 0}, {0, 0.030, 0, 0}, {-1, 0.030, 0, 0}, {5, 0.030, 0, 0}, {NAN, 0.030, 0, 0}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new link per row, so the first sample finds no RTT and is taken over as it is.
    pathState link;
    int i = 0;
    for (const step& s : r.steps) {
      SCOPED_TRACE(i++);
      applyRttSample(link, s.sample);
      EXPECT_NEAR(link.rtt.load(), s.rtt, 1e-6);
      EXPECT_NEAR(link.jitter.load(), s.jitter, 1e-5);
      EXPECT_EQ(link.rttSpikeCount.load(), s.spikes);
    }
  }
}

TEST(SessionEstimator, LossRisesOnFailuresToACapFallsOnTicksAndGoodSamples) {
  {
    // However many failures in a row, the estimate stops at a cap well below
    // certain loss, and each tick or good sample brings it down again.
    pathState link;
    double last = 0;
    double atHalfway = 0;
    // The two kinds of failure take turns, so the cap has to hold for both. The value after 100
    // failures equals the one after 200, which shows that it has stopped rising.
    for (int i = 0; i < 200; ++i) {
      if (i % 2 == 0) {
        raiseLossOnReadError(link);
      } else {
        raiseLossOnSendFailure(link);
      }
      EXPECT_GE(link.loss.load(), last);
      last = link.loss.load();
      if (i == 99) atHalfway = last;
    }
    EXPECT_EQ(last, atHalfway) << "capped";
    EXPECT_GE(last, 0.3);
    EXPECT_LT(last, 0.9);
    decayLossOnTick(link);
    EXPECT_LT(link.loss.load(), last);
    last = link.loss.load();
    EXPECT_TRUE(applyRttSample(link, 0.02));
    EXPECT_LT(link.loss.load(), last);
  }
  pathState link;
  raiseLossOnReadError(link);
  EXPECT_DOUBLE_EQ(link.loss.load(), 0.15);
  raiseLossOnSendFailure(link);
  // From 0.15 a failed send gives 0.9 * 0.15 + 0.1 = 0.235, and the tick below takes that to 0.97
  // * 0.235 = 0.22795. A good sample then leaves nine tenths of it.
  EXPECT_DOUBLE_EQ(link.loss.load(), 0.9 * 0.15 + 0.1);
  decayLossOnTick(link);
  EXPECT_DOUBLE_EQ(link.loss.load(), 0.97 * (0.9 * 0.15 + 0.1));
  const double before = link.loss.load();
  EXPECT_TRUE(applyRttSample(link, 0.02));
  EXPECT_DOUBLE_EQ(link.loss.load(), 0.9 * before);
  // Seven seconds is outside the range of usable samples. The return value says so, and neither
  // the RTT nor the loss may profit from it.
  EXPECT_FALSE(applyRttSample(link, 7));
  EXPECT_DOUBLE_EQ(link.loss.load(), 0.9 * before) << "an unused sample leaves loss alone";
}

}  // namespace
}  // namespace korvane
