/*
 * Tests the server half of the handshake with hellos made by buildHello or forgeHello. parseHello
 * checks a packet against the key and returns its fields, and answerHello turns those fields into
 * a reply. helloReplayGuard takes the same parsed fields and decides whether a hello is timely and
 * new, remembering the randoms it admitted. Clocks are passed in as plain numbers, so the edges of
 * the time window can be hit exactly.
 */
#include "bond/handshake_server.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "crypto/hash.h"

namespace korvane {
namespace {

const AuthKey kKey = authKeyFromPsk("rahasia-bersama");

// A MACed hello with chosen fields, for cases buildHello cannot produce.
std::array<uint8_t, 91> forgeHello(const AuthKey& key, const crypto::X25519Key& publicKey,
                                   int64_t clock) {
  // Bytes 0 to 2 are version, type and slot, 3 to 18 the client random, 19 to 50 the public key,
  // 51 to 58 the clock and 59 to 90 the MAC.
  std::array<uint8_t, 91> p{};
  p[0] = 2;
  p[1] = 1;
  p[2] = 4;
  for (int i = 0; i < 16; ++i) p[3 + i] = static_cast<uint8_t>(i);
  std::copy(publicKey.begin(), publicKey.end(), p.begin() + 19);
  putU64(p.data() + 51, static_cast<uint64_t>(clock));
  // The MAC covers the 59 bytes before it, so it must be computed after every other field is set.
  auto mac = crypto::hmacSha256(key, std::span(p).first(59));
  std::copy(mac.begin(), mac.end(), p.begin() + 59);
  return p;
}

TEST(ServerHandshakeTest, ParseHelloReadsTheFields) {
  auto hello = buildHello(kKey, 9, crypto::systemRandom(), 1'800'000'000);
  ASSERT_TRUE(hello.has_value());
  auto info = parseHello(hello->packet, kKey);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->slot, 9);
  EXPECT_EQ(info->clientClock, 1'800'000'000);
  EXPECT_TRUE(std::equal(info->clientRandom.begin(), info->clientRandom.end(), hello->packet.begin() + 3));
  EXPECT_TRUE(std::equal(info->clientPublic.begin(), info->clientPublic.end(), hello->packet.begin() + 19));
  EXPECT_EQ(info->signedPart, hello->signedPart);

  // Negative clocks survive the round trip as signed values.
  auto early = parseHello(forgeHello(kKey, info->clientPublic, -5), kKey);
  ASSERT_TRUE(early.has_value());
  // -5 travels as the unsigned pattern 2^64 - 5 and has to be read back as signed, not as a huge
  // time.
  EXPECT_EQ(early->clientClock, -5);
}

TEST(ServerHandshakeTest, ParseHelloRefusesWhatDoesNotCheckOut) {
  auto hello = buildHello(kKey, 2);
  ASSERT_TRUE(hello.has_value());
  // A vector rather than the fixed array, so that cases can also change the length.
  std::vector<uint8_t> good(hello->packet.begin(), hello->packet.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    AuthKey key = kKey;
  };
  std::vector<Case> cases;
  auto with = [&](const char* name, auto change) {
    Case c{name, good};
    change(c.packet);
    cases.push_back(c);
  };
  with("90 bytes", [](auto& p) { p.pop_back(); });
  with("92 bytes", [](auto& p) { p.push_back(0); });
  with("empty", [](auto& p) { p.clear(); });
  with("version", [](auto& p) { p[0] = 1; });
  with("reply type", [](auto& p) { p[1] = 2; });
  with("slot changed", [](auto& p) { p[2] ^= 1; });
  with("clock changed", [](auto& p) { p[58] ^= 1; });
  with("MAC", [](auto& p) { p[90] ^= 1; });
  cases.push_back({"wrong PSK", good, authKeyFromPsk("lain")});
  // All refusals give the same error, so a sender cannot tell from it whether the length, a field
  // or the key was wrong. The edits do not renew the MAC, so a change in the first 59 bytes breaks
  // that as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = parseHello(c.packet, c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(authenticationFailedError()));
  }
}

TEST(ServerHandshakeTest, ReplyLayoutAndFreshness) {
  auto hello = buildHello(kKey, 5);
  auto info = parseHello(hello->packet, kKey);
  ASSERT_TRUE(info.has_value());
  auto a = answerHello(*info, kKey, crypto::systemRandom(), 1'800'000'123);
  auto b = answerHello(*info, kKey);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->reply[0], 2);
  EXPECT_EQ(a->reply[1], 2);
  EXPECT_EQ(a->reply[2], 5);
  EXPECT_EQ(getU64(a->reply.data() + 51), 1'800'000'123u);
  EXPECT_TRUE(std::equal(a->serverRandom.begin(), a->serverRandom.end(), a->reply.begin() + 3));
  // Every answer has its own random and key pair.
  EXPECT_NE(a->serverRandom, b->serverRandom);
  // Compares the public keys at bytes 19 to 50 of the two replies to one and the same hello.
  EXPECT_FALSE(std::equal(a->reply.begin() + 19, a->reply.begin() + 51, b->reply.begin() + 19));
}

TEST(ServerHandshakeTest, LowOrderClientKeyGetsNoReply) {
  // The forged hello has a valid MAC, so parsing accepts it. The refusal comes later, from the key
  // exchange in answerHello.
  auto info = parseHello(forgeHello(kKey, crypto::X25519Key{}, 0), kKey);
  ASSERT_TRUE(info.has_value());
  auto answer = answerHello(*info, kKey);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().text().starts_with("pertukaran kunci: ")) << answer.error().text();
}

TEST(HelloReplayGuardTest, RefusesStaleAndRepeatedHellos) {
  constexpr int64_t kNow = 1'800'000'000;
  auto hello = buildHello(kKey, 2, crypto::systemRandom(), kNow);
  auto base = parseHello(hello->packet, kKey).value();

  struct Case {
    const char* name;
    int64_t clock;
    bool admitted;
  };
  const Case cases[] = {
      {"on time", kNow, true},
      {"120 s behind", kNow - 120, true},
      {"120 s ahead", kNow + 120, true},
      {"121 s behind", kNow - 121, false},
      {"121 s ahead", kNow + 121, false},
      {"most negative clock", std::numeric_limits<int64_t>::min(), false},
      {"largest clock", std::numeric_limits<int64_t>::max(), false},
  };
  // The window is 120 s either way, ends included. The two extreme clocks matter because kNow
  // minus the most negative value does not fit in int64_t, so a plain signed difference would
  // overflow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the same client random, so a shared guard would refuse the later ones as
    // repeats instead of judging their clocks.
    helloReplayGuard guard;
    auto info = base;
    info.clientClock = c.clock;
    EXPECT_EQ(guard.admit(info, kNow).has_value(), c.admitted);
  }

  helloReplayGuard guard;
  ASSERT_TRUE(guard.admit(base, kNow).has_value());
  // One second later the clock still passes, so only the remembered random can cause this refusal.
  auto again = guard.admit(base, kNow + 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "handshake: repeated hello");
  // Another random at the same moment is fine.
  auto other = base;
  other.clientRandom[0] ^= 1;
  EXPECT_TRUE(guard.admit(other, kNow + 1).has_value());
  EXPECT_EQ(guard.remembered(), 2u);
  // Once a hello's clock no longer passes, its random is forgotten: a replay
  // is refused as stale rather than remembered for ever.
  auto late = guard.admit(base, kNow + 121);
  ASSERT_FALSE(late.has_value());
  auto fresh = base;
  fresh.clientRandom[1] ^= 1;
  fresh.clientClock = kNow + 200;
  EXPECT_TRUE(guard.admit(fresh, kNow + 200).has_value());
  // At kNow + 200 both earlier hellos, with clock kNow, lie outside the window. Their randoms are
  // dropped and only the fresh one remains, which keeps the memory bounded by the window.
  EXPECT_EQ(guard.remembered(), 1u);
}

}  // namespace
}  // namespace korvane
