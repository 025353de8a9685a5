#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <random>
#include <string>

#include "bond/fec.h"
#include "bond/loops.h"
#include "bond/rate_probe.h"
#include "relay_fixture.h"

namespace korvane::relaytest {
namespace {

using RelayServerTest = RelayFixture;

const UdpAddress kLinkA = addr("192.0.2.10:40001");
const UdpAddress kLinkB = addr("198.51.100.20:40002");

TEST_F(RelayServerTest, HandshakeInstallsPendingSessionAndSendsTheNotice) {
  auto c = handshakeFrom(kLinkA, 5);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(server->sessions().pending(5) != nullptr, true);
  EXPECT_EQ(server->sessions().current(5), nullptr);

  auto notices = ofType(receive(*c), kMsgNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(std::string(notices[0].payload.begin(), notices[0].payload.end()),
            "3.2.0\nhttps://updates.example/\nhello");
  EXPECT_EQ(notices[0].to, kLinkA);

  // The first authenticated datagram confirms it; the notice is not repeated
  // (a client of another version would tell its user twice), neither then nor
  // when a second link joins.
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_NE(server->sessions().current(5), nullptr);
  EXPECT_EQ(server->sessions().pending(5), nullptr);
  sendFrom(*c, kLinkB, kMsgPing, pingPayload(1, now.unixNanos));
  auto after = receive(*c);
  EXPECT_EQ(ofType(after, kMsgNotice).size(), 0u);
  EXPECT_EQ(ofType(after, kMsgPong).size(), 2u);
}

TEST_F(RelayServerTest, RefusesHellosThatMustNotOpenASession) {
  struct Case {
    const char* name;
    uint8_t slot;
    int64_t clockOffset;  // seconds from the relay's clock
    bool answered;
  };
  const Case cases[] = {
      {"in range, on time", 2, 0, true},
      {"599 s behind", 7, -599, true},
      {"600 s ahead", 8, 600, true},
      {"601 s behind", 9, -601, false},
      {"an hour ahead", 10, 3600, false},
      {"slot below the range", 1, 0, false},
      {"slot above the range", 33, 0, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto c = handshakeFrom(kLinkA, row.slot, now.unixSeconds() + row.clockOffset);
    EXPECT_EQ(c.has_value(), row.answered);
    socket->take();
    pending.clear();
  }
  EXPECT_EQ(server->counters().helloStale.load(), 2u);
  EXPECT_EQ(server->counters().helloSlot.load(), 2u);
}

TEST_F(RelayServerTest, StaleHellosAreLoggedOncePerSourceWithTheirSkew) {
  relayServerSettings settings;
  settings.maxClockSkewSeconds = 120;
  build(settings);
  auto staleLines = [&] {
    std::lock_guard lock(logMu);
    std::vector<std::string> out;
    for (const auto& line : logLines) {
      if (line.find("clock is") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  EXPECT_FALSE(handshakeFrom(kLinkA, 2, now.unixSeconds() - 700));
  EXPECT_FALSE(handshakeFrom(kLinkA, 2, now.unixSeconds() - 900));  // same source: not again
  EXPECT_FALSE(handshakeFrom(kLinkB, 2, now.unixSeconds() + 121));
  EXPECT_TRUE(handshakeFrom(kLinkB, 3, now.unixSeconds() + 120));
  EXPECT_EQ(staleLines(),
            (std::vector<std::string>{
                "handshake from 192.0.2.10:40001 refused: the client's clock is 700 s behind the relay's (allowed: "
                "120 s) - correct the clock of the client or of the relay",
                "handshake from 198.51.100.20:40002 refused: the client's clock is 121 s ahead of the relay's "
                "(allowed: 120 s) - correct the clock of the client or of the relay"}));
  EXPECT_EQ(server->counters().helloStale.load(), 3u);
}

TEST_F(RelayServerTest, ReplayedHelloIsRefusedEvenFromAnotherAddress) {
  auto hello = buildHello(kKey, 4, crypto::systemRandom(), now.unixSeconds());
  ASSERT_TRUE(hello.has_value());
  feed(hello->packet, kLinkA);
  ASSERT_TRUE(finishWith(*hello).has_value());
  auto first = server->sessions().pending(4);

  advance(std::chrono::seconds(100));
  for (const UdpAddress& from : {kLinkA, kLinkB}) {
    feed(hello->packet, from);
    EXPECT_FALSE(finishWith(*hello).has_value());
  }
  EXPECT_EQ(server->counters().helloReplayed.load(), 2u);
  EXPECT_EQ(server->sessions().pending(4), first);  // not replaced by the replay
}

TEST_F(RelayServerTest, HellosAreAnsweredAtABoundedRatePerSource) {
  relayServerSettings settings;
  settings.helloLimits = {.perSourceRate = 1, .perSourceBurst = 3, .globalRate = 100, .globalBurst = 100};
  build(settings);
  int answered = 0;
  for (int i = 0; i < 10; ++i) answered += handshakeFrom(kLinkA, 3).has_value() ? 1 : 0;
  EXPECT_EQ(answered, 3);
  // Another source has its own bucket.
  EXPECT_TRUE(handshakeFrom(kLinkB, 3).has_value());
  // The bucket refills with time.
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(handshakeFrom(kLinkA, 3).has_value());
  EXPECT_EQ(server->counters().helloLimited.load(), 7u);
}

TEST_F(RelayServerTest, NewHandshakeReplacesTheOldSessionOnlyOnceItIsConfirmed) {
  auto oldClient = handshakeFrom(kLinkA, 6);
  ASSERT_TRUE(oldClient);
  sendFrom(*oldClient, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  auto oldSession = server->sessions().current(6);
  ASSERT_NE(oldSession, nullptr);
  receive(*oldClient);

  // Same address, new handshake: pending, and the old one keeps serving.
  auto newClient = handshakeFrom(kLinkA, 6);
  ASSERT_TRUE(newClient);
  EXPECT_EQ(server->sessions().current(6), oldSession);
  sendFrom(*oldClient, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_EQ(ofType(receive(*oldClient), kMsgPong).size(), 1u);
  EXPECT_FALSE(oldSession->ended());

  // The new session's first datagram (from a known address: both are tried)
  // makes it current and ends the old one.
  sendFrom(*newClient, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_EQ(ofType(receive(*newClient), kMsgPong).size(), 1u);
  EXPECT_NE(server->sessions().current(6), oldSession);
  EXPECT_TRUE(oldSession->ended());
  const uint64_t rejected = server->counters().rejected.load();
  sendFrom(*oldClient, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_TRUE(receive(*oldClient).empty());
  EXPECT_EQ(server->counters().rejected.load(), rejected + 1);
}

TEST_F(RelayServerTest, AnUnconfirmedHandshakeNeverDisplacesTheSession) {
  auto oldClient = handshakeFrom(kLinkA, 6);
  sendFrom(*oldClient, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  auto oldSession = server->sessions().current(6);
  ASSERT_TRUE(handshakeFrom(kLinkB, 6));  // never followed by a datagram
  advance(std::chrono::seconds(31));
  sendFrom(*oldClient, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  server->maintain(now);
  EXPECT_EQ(server->sessions().current(6), oldSession);
  EXPECT_EQ(server->sessions().pending(6), nullptr);
}

TEST_F(RelayServerTest, LearnsLinksFromAuthenticatedSourcesAndForgetsSilentOnes) {
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  // A second link: an address the relay has never seen; found by trial.
  sendFrom(*c, kLinkB, kMsgPing, pingPayload(1, now.unixNanos));
  auto session = server->sessions().current(2);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->activeLinks(), 2);
  // Pongs go back on the link the ping came from.
  auto pongs = ofType(receive(*c), kMsgPong);
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].to, kLinkA);
  EXPECT_EQ(pongs[1].to, kLinkB);

  // A forged datagram from a third address teaches nothing.
  std::vector<uint8_t> forged(60, 4);
  feed(forged, addr("203.0.113.5:1"));
  EXPECT_EQ(session->activeLinks(), 2);

  // The relay pings every link.
  server->maintain(now);
  auto pings = ofType(receive(*c), kMsgPing);
  ASSERT_EQ(pings.size(), 2u);
  for (const auto& p : pings) EXPECT_EQ(p.payload.size(), kPingSize);

  // Link B goes silent; A keeps talking.
  for (int i = 0; i < 13; ++i) {
    advance(std::chrono::seconds(5));
    sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
    server->maintain(now);
  }
  EXPECT_EQ(session->activeLinks(), 1);
  EXPECT_EQ(session->findLink(kLinkA), 0);
  EXPECT_EQ(session->findLink(kLinkB), -1);

  // All silent: the session goes.
  advance(std::chrono::seconds(61));
  server->maintain(now);
  EXPECT_EQ(server->sessions().current(2), nullptr);
  EXPECT_TRUE(session->ended());
}

TEST_F(RelayServerTest, AnswersPingsWithTheWholePayload) {
  auto c = handshakeFrom(kLinkA, 2);
  for (size_t size : {size_t{9}, size_t{200}, size_t{1471}, size_t{2008}}) {
    SCOPED_TRACE(size);
    auto ping = pingPayload(0, now.unixNanos, size);
    sendFrom(*c, kLinkA, kMsgPing, ping);
    auto pongs = ofType(receive(*c), kMsgPong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].payload, ping);
  }
  // Too short to be a ping: no answer.
  std::vector<uint8_t> shortPing(8, 0);
  sendFrom(*c, kLinkA, kMsgPing, shortPing);
  EXPECT_TRUE(ofType(receive(*c), kMsgPong).empty());
}

TEST_F(RelayServerTest, PongsFeedTheLinkRtt) {
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  server->maintain(now);
  auto pings = ofType(receive(*c), kMsgPing);
  ASSERT_EQ(pings.size(), 1u);
  advance(std::chrono::milliseconds(40));
  sendFrom(*c, kLinkA, kMsgPong, pings[0].payload);
  EXPECT_NEAR(server->sessions().current(2)->link(0).rtt.load(), 0.040, 1e-6);
}

TEST_F(RelayServerTest, RateProbesAreAnsweredAndSentWhileTrafficFlows) {
  auto c = handshakeFrom(kLinkA, 2);
  const rateProbe probe{.index = 3, .sentAt = 77, .sentBytes = 1234, .sentBelow = 0};
  sendFrom(*c, kLinkA, kMsgRateProbe, encodeRateProbe(probe));
  auto answers = ofType(receive(*c), kMsgRateEcho);
  ASSERT_EQ(answers.size(), 1u);
  auto echo = decodeRateEcho(answers[0].payload);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->probe.index, 3);
  EXPECT_EQ(echo->probe.sentAt, 77);
  EXPECT_EQ(echo->probe.sentBytes, 1234u);
  auto session = server->sessions().current(2);
  ASSERT_TRUE(session);
  EXPECT_EQ(echo->receivedBytes, session->link(0).bytesDown.load()) << "everything received on that link";

  // The relay probes its links on its tick, at most every 20 ms, and an answer
  // reaches its scheduler.
  server->tick(now);
  auto probes = ofType(receive(*c), kMsgRateProbe);
  ASSERT_EQ(probes.size(), 1u);
  advance(std::chrono::milliseconds(10));
  server->tick(now);
  EXPECT_TRUE(ofType(receive(*c), kMsgRateProbe).empty());
  auto ours = decodeRateProbe(probes[0].payload);
  ASSERT_TRUE(ours.has_value());
  EXPECT_FALSE(session->scheduler().answering());
  sendFrom(*c, kLinkA, kMsgRateEcho,
           encodeRateEcho(rateEcho{.probe = *ours, .receivedBytes = 10, .receivedAt = 1}));
  EXPECT_TRUE(session->scheduler().answering());
  EXPECT_NEAR(session->scheduler().modelBaseRtt(0), 0.010, 1e-6);

  // Without traffic to the client, the probes stop after half a second.
  advance(std::chrono::milliseconds(600));
  server->tick(now);
  receive(*c);
  advance(std::chrono::milliseconds(30));
  server->tick(now);
  EXPECT_TRUE(ofType(receive(*c), kMsgRateProbe).empty());
}

// Resend on request, both ways, once the client answers the relay's probes.
TEST_F(RelayServerTest, ResendsWhatTheClientAsksForAndAsksForWhatItsLinksLost) {
  auto c = handshakeFrom(kLinkA, 2);
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t k = 0; k < 4; ++k) packets.push_back(loopPacket(2, k, 6, 60 + 7 * k));  // TCP
  const auto echoedNumbers = [&] {
    std::vector<uint32_t> out;
    for (const auto& d : ofType(receive(*c), kMsgData)) out.push_back(getU32(d.payload.data() + kDataHeaderSize + 28));
    return out;
  };
  // Before the client answers a probe the relay neither keeps nor asks.
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 0, packets[0]));
  EXPECT_EQ(echoedNumbers(), (std::vector<uint32_t>{0}));
  server->tick(now);
  auto probes = ofType(receive(*c), kMsgRateProbe);
  ASSERT_EQ(probes.size(), 1u);
  sendFrom(*c, kLinkA, kMsgRateEcho,
           encodeRateEcho(rateEcho{.probe = *decodeRateProbe(probes[0].payload), .receivedAt = 1}));

  // The relay's traffic to the client: numbered 1 and 2 now, and kept.
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 1, packets[1]));
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 2, packets[2]));
  EXPECT_EQ(echoedNumbers(), (std::vector<uint32_t>{1, 2}));
  const auto ask = encodeResendAsk(std::vector<resendRange>{{0, 3}});
  sendFrom(*c, kLinkA, kMsgResendAsk, ask);
  auto again = ofType(receive(*c), kMsgData);
  ASSERT_EQ(again.size(), 2u) << "0 left before the client answered";
  EXPECT_EQ(getU64(again[0].payload.data() + 2), 1u);
  EXPECT_EQ(getU32(again[0].payload.data() + kDataHeaderSize + 28), 1u);
  EXPECT_EQ(getU64(again[1].payload.data() + 2), 2u);
  sendFrom(*c, kLinkA, kMsgResendAsk, ask);
  EXPECT_TRUE(ofType(receive(*c), kMsgData).empty()) << "each packet goes again once";
  auto session = server->sessions().current(2);
  EXPECT_EQ(session->counters().txResent.load(), 2u);

  // The client's probe maps 4 onto link A, which then delivers 5: 4 is lost
  // there, and the relay asks for it at once, holding 5 for it.
  const auto five = loopPacket(2, 5, 6, 90);
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 3, packets[3]));
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 5, five));
  // A map naming every number from `first` on, `count` of them.
  const auto mapOf = [](uint64_t first, uint16_t count) {
    linkMap out;
    out.first = first;
    out.count = count;
    for (uint64_t n = first; n < first + count; ++n) out.set(n);
    return out;
  };
  sendFrom(*c, kLinkA, kMsgRateProbe,
           encodeRateProbe(rateProbe{.index = 0, .sentAt = 5, .sentBelow = 6}, mapOf(4, 2)));
  const auto sent = receive(*c);
  auto asks = ofType(sent, kMsgResendAsk);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(decodeResendAsk(asks[0].payload), (std::vector<resendRange>{{4, 1}}));
  std::vector<uint32_t> echoed;
  for (const auto& d : ofType(sent, kMsgData)) echoed.push_back(getU32(d.payload.data() + kDataHeaderSize + 28));
  EXPECT_EQ(echoed, (std::vector<uint32_t>{3}));
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 4, loopPacket(2, 4, 6, 80)));
  EXPECT_EQ(echoedNumbers(), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(session->counters().resendAsked.load(), 1u);

  // Between its probes the client sends its maps alone: one tells a loss
  // just as at once, and is not answered.
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 6, loopPacket(2, 6, 6, 60)));
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 8, loopPacket(2, 8, 6, 60)));
  sendFrom(*c, kLinkA, kMsgLinkMap, encodeRateProbe(rateProbe{.index = 0, .sentAt = 6, .sentBelow = 9}, mapOf(7, 2)));
  const auto afterMap = receive(*c);
  asks = ofType(afterMap, kMsgResendAsk);
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(decodeResendAsk(asks[0].payload), (std::vector<resendRange>{{7, 1}}));
  EXPECT_TRUE(ofType(afterMap, kMsgRateEcho).empty());
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 7, loopPacket(2, 7, 6, 60)));
  receive(*c);

  // And so does the relay, 5 ms after its last probe or map, once link A
  // carried eight numbers since.
  for (uint64_t k = 9; k < 17; ++k) sendFrom(*c, kLinkA, kMsgData, dataPayload(0, k, loopPacket(2, k, 6, 60)));
  receive(*c);
  advance(std::chrono::milliseconds(5));
  server->tick(now);
  const auto maps = ofType(receive(*c), kMsgLinkMap);
  ASSERT_EQ(maps.size(), 1u);
  const auto relayMap = decodeLinkMap(maps[0].payload);
  ASSERT_TRUE(relayMap.has_value());
  EXPECT_GE(relayMap->carried(), kLinkMapMinCarried);
  EXPECT_TRUE(relayMap->has(relayMap->first + relayMap->count - 1)) << "up to the newest number sent";
  sendFrom(*c, kLinkA, kMsgData, dataPayload(0, 17, loopPacket(2, 17, 6, 60)));
  receive(*c);
  advance(std::chrono::milliseconds(5));
  server->tick(now);
  EXPECT_TRUE(ofType(receive(*c), kMsgLinkMap).empty()) << "one number is too few for a map of its own";
}

TEST_F(RelayServerTest, EchoesDataToTheClientsTunnelAddress) {
  auto c = handshakeFrom(kLinkA, 9);
  for (uint32_t k = 1; k <= 3; ++k) {
    auto packet = loopPacket(9, k, 17, 60 + 17 * k);
    sendFrom(*c, kLinkA, kMsgData, dataPayload(1, k - 1, packet));
    auto data = ofType(receive(*c), kMsgData);
    ASSERT_EQ(data.size(), 1u);
    const auto& payload = data[0].payload;
    ASSERT_EQ(payload.size(), kDataHeaderSize + packet.size());
    EXPECT_EQ(payload[0], 1);  // UDP: direct
    EXPECT_EQ(getU64(payload.data() + 2), k - 1);
    std::vector<uint8_t> back(payload.begin() + kDataHeaderSize, payload.end());
    EXPECT_EQ((std::array<uint8_t, 4>{back[16], back[17], back[18], back[19]}),
              (std::array<uint8_t, 4>{10, 77, 0, 9}));
    EXPECT_EQ(getU32(back.data() + 28), k);
    // Everything but the destination is kept.
    std::copy(packet.begin() + 16, packet.begin() + 20, back.begin() + 16);
    EXPECT_EQ(back, packet);
  }
}

TEST_F(RelayServerTest, DropsDataThatDoesNotHoldUp) {
  auto c = handshakeFrom(kLinkA, 9);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  receive(*c);
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  };
  auto spoofed = loopPacket(9, 1);
  spoofed[15] = 10;  // another client's source address
  auto ipv6 = loopPacket(9, 1);
  ipv6[0] = 0x60;
  const Case cases[] = {
      {"header only", std::vector<uint8_t>(kDataHeaderSize, 1)},
      {"19-byte packet", dataPayload(1, 0, std::vector<uint8_t>(19, 0x45))},
      {"not IPv4", dataPayload(1, 0, ipv6)},
      {"spoofed source", dataPayload(1, 0, spoofed)},
      {"one byte", std::vector<uint8_t>(1, 1)},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    sendFrom(*c, kLinkA, kMsgData, row.payload);
    EXPECT_TRUE(ofType(receive(*c), kMsgData).empty());
  }
  EXPECT_EQ(server->counters().spoofed.load(), 1u);
  EXPECT_EQ(server->counters().malformed.load(), 4u);
}

TEST_F(RelayServerTest, OrderedTrafficIsRebuiltAndReturnedInOrder) {
  relayServerSettings settings;
  settings.fecK = 4;  // the same setting as the client's
  settings.fecP = 1;
  build(settings);
  auto c = handshakeFrom(kLinkA, 2);
  fecEncoder encoder(4, 1);
  std::vector<std::vector<uint8_t>> parity;
  std::vector<std::vector<uint8_t>> packets;
  for (uint32_t k = 0; k < 8; ++k) {
    packets.push_back(loopPacket(2, k, 6, 60 + 13 * k));  // TCP
    auto shards = encoder.push(k, packets.back());
    for (auto& s : shards) parity.push_back(std::move(s));
  }
  ASSERT_EQ(parity.size(), 2u);
  // Block 0 arrives 3, 0, 2 (1 lost) and its parity; block 1 in order.
  for (uint32_t k : {3u, 0u, 2u}) sendFrom(*c, kLinkA, kMsgData, dataPayload(0, k, packets[k]));
  sendFrom(*c, kLinkA, kMsgParity, parity[0]);
  for (uint32_t k : {4u, 5u, 6u, 7u}) sendFrom(*c, kLinkA, kMsgData, dataPayload(0, k, packets[k]));

  std::vector<uint32_t> order;
  for (const auto& d : ofType(receive(*c), kMsgData)) {
    EXPECT_EQ(d.payload[0], 0);  // TCP goes back ordered
    order.push_back(getU32(d.payload.data() + kDataHeaderSize + 28));
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(server->sessions().current(2)->counters().fecRecovered.load(), 1u);
}

TEST_F(RelayServerTest, EchoedOrderedTrafficIsSentOutsideTheReorderLock) {
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  receive(*c);
  auto session = server->sessions().current(2);
  ASSERT_NE(session, nullptr);
  // Every send checks from another thread whether the session's reorder lock
  // is free: held by the sender, the check could only finish after the send.
  std::atomic<int> underLock{0};
  socket->onSend = [&] {
    if (underLock.load() > 0) return;  // one finding is enough
    auto check = std::async(std::launch::async, [&] { return session->reorderState(); });
    if (check.wait_for(std::chrono::seconds(5)) != std::future_status::ready) underLock.fetch_add(1);
  };
  // 1 waits for 0, which releases both; 3 waits for the hole at 2 until a tick.
  for (uint64_t seq : {1, 0, 3}) {
    sendFrom(*c, kLinkA, kMsgData, dataPayload(0, seq, loopPacket(2, static_cast<uint32_t>(seq), 6)));
  }
  advance(std::chrono::milliseconds(300));
  server->tick(now);
  socket->onSend = nullptr;
  EXPECT_EQ(underLock.load(), 0);
  EXPECT_EQ(ofType(receive(*c), kMsgData).size(), 3u);
}

TEST_F(RelayServerTest, DecoderFollowsAClientWithAnotherFecSetting) {
  // The relay runs 10:1 for its own traffic; this client protects with 3:1.
  auto c = handshakeFrom(kLinkA, 2);
  fecEncoder encoder(3, 1);
  std::vector<std::vector<uint8_t>> packets, parity;
  for (uint32_t k = 0; k < 6; ++k) {
    packets.push_back(loopPacket(2, k, 6, 70 + k));
    for (auto& shard : encoder.push(k, packets.back())) parity.push_back(std::move(shard));
  }
  ASSERT_EQ(parity.size(), 2u);
  for (uint32_t k : {0u, 1u, 2u}) sendFrom(*c, kLinkA, kMsgData, dataPayload(0, k, packets[k]));
  sendFrom(*c, kLinkA, kMsgParity, parity[0]);  // names k = 3: the decoder switches
  EXPECT_EQ(server->sessions().current(2)->decoderK(), 3);
  // Block 1 loses its middle packet; the parity rebuilds it.
  for (uint32_t k : {3u, 5u}) sendFrom(*c, kLinkA, kMsgData, dataPayload(0, k, packets[k]));
  sendFrom(*c, kLinkA, kMsgParity, parity[1]);
  std::vector<uint32_t> order;
  for (const auto& d : ofType(receive(*c), kMsgData)) order.push_back(getU32(d.payload.data() + kDataHeaderSize + 28));
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
}

TEST_F(RelayServerTest, TrafficToTheClientIsNumberedAndProtected) {
  relayServerSettings settings;
  settings.fecK = 4;
  settings.fecP = 2;
  build(settings);
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  sendFrom(*c, kLinkB, kMsgPing, pingPayload(1, now.unixNanos));
  receive(*c);

  std::vector<uint8_t> buffer(2048);
  auto send = [&](std::vector<uint8_t> packet) {
    std::copy(packet.begin(), packet.end(), buffer.begin() + kFrameHeadroom);
    packetFrame frame{buffer, packet.size()};
    return server->sendToClient(2, frame);
  };
  for (uint32_t k = 0; k < 4; ++k) ASSERT_TRUE(send(loopPacket(2, k, 6, 100)));
  for (uint32_t k = 0; k < 2; ++k) ASSERT_TRUE(send(loopPacket(2, k, 17, 100)));
  EXPECT_FALSE(server->sendToClient(3, *std::make_unique<packetFrame>(packetFrame{buffer, 40})));

  auto got = receive(*c);
  std::vector<std::pair<uint8_t, uint64_t>> data;
  for (const auto& d : ofType(got, kMsgData)) data.emplace_back(d.payload[0], getU64(d.payload.data() + 2));
  EXPECT_EQ(data, (std::vector<std::pair<uint8_t, uint64_t>>{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}}));
  auto parity = ofType(got, kMsgParity);
  ASSERT_EQ(parity.size(), 2u);
  for (size_t i = 0; i < parity.size(); ++i) {
    EXPECT_EQ(parity[i].payload[1], 4);
    EXPECT_EQ(parity[i].payload[10], i);
  }
}

TEST_F(RelayServerTest, PacketsOfOneReadLeaveTogetherWithTheLast) {
  build({});
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  receive(*c);
  std::vector<uint8_t> buffer(2048);
  auto send = [&](uint32_t k, size_t size, bool more) {
    const auto packet = loopPacket(2, k, 6, size);
    std::copy(packet.begin(), packet.end(), buffer.begin() + kFrameHeadroom);
    packetFrame frame{buffer, packet.size()};
    return server->sendToClient(2, frame, more);
  };
  // Held while more follow (the frame buffer is reused meanwhile), then all
  // four leave in order with the last, each one whole.
  for (uint32_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(send(k, 100, true));
    EXPECT_TRUE(ofType(receive(*c), kMsgData).empty());
  }
  ASSERT_TRUE(send(3, 60, false));
  std::vector<uint32_t> order;
  for (const auto& d : ofType(receive(*c), kMsgData)) {
    EXPECT_EQ(d.payload.size(), kDataHeaderSize + (order.size() < 3 ? 100u : 60u));
    order.push_back(getU32(d.payload.data() + kDataHeaderSize + 28));
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(server->sessions().current(2)->counters().txData.load(), 4u);

  // A last packet that cannot be sent (too short for IPv4) still sends the batch.
  ASSERT_TRUE(send(4, 100, true));
  packetFrame tooShort{buffer, 10};
  EXPECT_FALSE(server->sendToClient(2, tooShort));
  EXPECT_EQ(ofType(receive(*c), kMsgData).size(), 1u);
}

TEST_F(RelayServerTest, ParityToTheClientFollowsTheClientsOwnSetting) {
  struct Row {
    const char* name;
    int clientK, clientP;  // what the client protects its traffic with; 0 = nothing
    std::pair<int, int> expected;
  };
  const Row rows[] = {
      {"nothing learnt yet: the relay's setting", -1, 0, {4, 2}},
      {"a 3:1 client", 3, 1, {3, 1}},
      {"an 8:2 client", 8, 2, {8, 2}},
      {"a client without FEC", 0, 0, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    relayServerSettings settings;
    settings.fecK = 4;
    settings.fecP = 2;
    build(settings);
    auto c = handshakeFrom(kLinkA, 2);
    sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
    if (row.clientK >= 0) {
      // The client's ordered traffic, with the parity its setting gives.
      fecEncoder encoder(row.clientK, row.clientP);
      const uint32_t count = row.clientK > 0 ? static_cast<uint32_t>(row.clientK) : kNoParityAfter;
      for (uint32_t k = 0; k < count; ++k) {
        const auto packet = loopPacket(2, k, 6, 80);
        sendFrom(*c, kLinkA, kMsgData, dataPayload(0, k, packet));
        for (const auto& shard : encoder.push(k, packet)) sendFrom(*c, kLinkA, kMsgParity, shard);
      }
    }
    EXPECT_EQ(server->sessions().current(2)->encoderSetting(), row.expected);
    receive(*c);

    std::vector<uint8_t> buffer(2048);
    for (uint32_t k = 0; k < 24; ++k) {  // whole blocks of 3, 4 and 8
      const auto packet = loopPacket(2, k, 6, 100);
      std::copy(packet.begin(), packet.end(), buffer.begin() + kFrameHeadroom);
      packetFrame frame{buffer, packet.size()};
      ASSERT_TRUE(server->sendToClient(2, frame));
    }
    const auto parity = ofType(receive(*c), kMsgParity);
    const auto [k, p] = row.expected;
    ASSERT_EQ(parity.size(), k > 0 ? static_cast<size_t>(24 / k * p) : 0u);
    for (const auto& shard : parity) EXPECT_EQ(shard.payload[1], k);
  }
}

TEST_F(RelayServerTest, PreflightEndClosesTheSessionAndConfigIsRecorded) {
  auto c = handshakeFrom(kLinkA, 2);
  const uint8_t config[] = {0x05, 0x00, 2};
  sendFrom(*c, kLinkA, kMsgConfig, config);
  auto session = server->sessions().current(2);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->clientMtu(), 1280);
  EXPECT_EQ(session->clientLinks(), 2);

  sendFrom(*c, kLinkA, kMsgPreflightEnd, pingPayload(0, now.unixNanos));
  EXPECT_EQ(server->sessions().current(2), nullptr);
  EXPECT_TRUE(session->ended());
}

// Junk as a flood brings it: `count` datagrams from as many source addresses,
// claiming a client type, with the counter `counter` gives (random if unset).
std::vector<std::pair<std::vector<uint8_t>, UdpAddress>> junkFlood(int count, size_t size,
                                                                     std::optional<uint64_t> counter = {}) {
  std::mt19937_64 rng(11);
  std::vector<std::pair<std::vector<uint8_t>, UdpAddress>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> junk(size);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    junk[0] = kMsgData;
    putU64(junk.data() + 1, counter ? *counter : rng());
    UdpAddress from;
    from.ip = {203, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    from.port = static_cast<uint16_t>(1024 + i);
    out.emplace_back(std::move(junk), from);
  }
  return out;
}

TEST_F(RelayServerTest, DatagramsLongerThanAnySessionSendsAreRefusedBeforeOpening) {
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  receive(*c);
  // The largest MTU probe is answered whole; one byte more is not even opened,
  // although it is sealed with the session's key.
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos, kProbeMaxPayload));
  auto pongs = ofType(receive(*c), kMsgPong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].payload.size(), kProbeMaxPayload);

  const uint64_t rxBefore = server->sessions().current(2)->counters().rxDatagrams.load();
  for (size_t size : {kProbeMaxPayload + 1, size_t{8000}, size_t{65000}}) {
    sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos, size));
  }
  EXPECT_TRUE(ofType(receive(*c), kMsgPong).empty());
  EXPECT_EQ(server->counters().tooLong.load(), 3u);
  EXPECT_EQ(server->sessions().current(2)->counters().rxDatagrams.load(), rxBefore);
}

TEST_F(RelayServerTest, JunkFromManySourcesNeverKeepsARealLinkOut) {
  relayServerSettings settings;
  settings.trials = {.rate = 10, .burst = 10};
  build(settings);
  auto c = handshakeFrom(kLinkA, 2);
  sendFrom(*c, kLinkA, kMsgPing, pingPayload(0, now.unixNanos));
  receive(*c);

  // Counters no session could accept cost no trial at all, whatever the size
  // and however many sources.
  for (size_t size : {size_t{26}, size_t{2000}}) {
    for (const auto& [junk, from] : junkFlood(5000, size)) feed(junk, from);
  }
  EXPECT_EQ(server->counters().trialLimited.load(), 0u);
  EXPECT_EQ(server->counters().rejected.load(), 10000u);

  // The client's second link joins at once.
  sendFrom(*c, kLinkB, kMsgPing, pingPayload(1, now.unixNanos));
  EXPECT_EQ(server->sessions().current(2)->activeLinks(), 2);
  EXPECT_EQ(ofType(receive(*c), kMsgPong).size(), 1u);
}

TEST_F(RelayServerTest, TrialsGoOnlyToSessionsThatCanTakeALinkEachWithItsOwnBudget) {
  relayServerSettings settings;
  settings.trials = {.rate = 10, .burst = 10};
  build(settings);
  // Slot 2 said it has one link and has it; slot 3 has one of two.
  auto full = handshakeFrom(kLinkA, 2);
  const uint8_t oneLink[] = {0x05, 0x00, 1};
  sendFrom(*full, kLinkA, kMsgConfig, oneLink);
  auto open = handshakeFrom(kLinkB, 3);
  const uint8_t twoLinks[] = {0x05, 0x00, 2};
  sendFrom(*open, kLinkB, kMsgConfig, twoLinks);
  auto fullSession = server->sessions().current(2);
  auto openSession = server->sessions().current(3);
  ASSERT_TRUE(fullSession && openSession);
  EXPECT_FALSE(fullSession->canTakeLink(now.unixNanos));
  EXPECT_TRUE(openSession->canTakeLink(now.unixNanos));

  // Forged datagrams whose counter both channels could accept: only slot 3 is
  // tried, ten times (its burst), and the rest are refused without opening.
  for (const auto& [junk, from] : junkFlood(300, 100, 1)) feed(junk, from);
  EXPECT_EQ(server->counters().trialLimited.load(), 290u);
  EXPECT_EQ(server->counters().rejected.load(), 300u);

  // Slot 2's link moves (a NAT rebinding): once its old address is quiet, its
  // own untouched budget lets the new address in at once.
  const UdpAddress moved = addr("192.0.2.10:50000");
  advance(std::chrono::nanoseconds(kLinkQuietNanos));
  sendFrom(*full, moved, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_GE(fullSession->findLink(moved), 0);

  // Slot 3's budget refills at its rate, and its second link then joins.
  advance(std::chrono::seconds(1));
  const UdpAddress second = addr("198.51.100.21:40003");
  sendFrom(*open, second, kMsgPing, pingPayload(1, now.unixNanos));
  EXPECT_GE(openSession->findLink(second), 0);
}

}  // namespace
}  // namespace korvane::relaytest
