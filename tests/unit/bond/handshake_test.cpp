// GCC 12 reports a false -Warray-bounds when the 91-byte reply vector below
// grows by one element after inlining; the code is correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

#include "bond/handshake.h"


#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "bond/handshake_server.h"
#include "common/byte_order.h"
#include "common/task.h"
#include "crypto/hash.h"
#include "testing/link_pair.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::LinkPair;

// The span borrows the text's memory and leaves out the terminating zero. Callers here pass string
// literals, which outlive the call.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

class FailingRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<uint8_t>) override { return fail(error); }
  Error error{"random source broken"};
};

const AuthKey kKey = authKeyFromPsk("rahasia-bersama");

// A server built from the pure server functions, answering on one end of a
// link until that end is closed. `mangle` may replace the reply with a list of
// datagrams to send instead (to inject bad replies before the good one).
class TestServer {
 public:
  using Mangle = std::function<std::vector<std::vector<uint8_t>>(const std::array<uint8_t, 91>&)>;

  // The task starts in the constructor body, when the mutex, counter and other members it uses are
  // already built. It captures `this`, so the object must stay at its address until the destructor
  // has waited for the task.
  TestServer(std::shared_ptr<testing::MemorySocket> socket, Mangle mangle = {})
      : socket_(std::move(socket)), mangle_(std::move(mangle)) {
    task_ = safeGo("test-server", [this] { run(); });
  }
  // The order matters: run() blocks in receive without a deadline, so closing the socket is what
  // makes it return. Waiting first would hang, and skipping the wait would let the task use
  // destroyed members.
  ~TestServer() {
    socket_->close();
    task_.wait();
  }
  // Returns a shared handle, so the channel stays alive even if a later hello replaces last_. It
  // is null until a hello has been answered.
  std::shared_ptr<channel> lastChannel() {
    std::lock_guard lock(mu_);
    return last_ ? last_->ch : nullptr;
  }
  std::optional<serverHandshake> last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int hellos() const { return hellos_.load(); }

 private:
  // Handles one datagram at a time until receive fails. A datagram that parseHello refuses is
  // dropped uncounted, while a parsed hello counts even if answering it fails, so hellos() tells
  // how many well-formed hellos arrived.
  void run() {
    std::vector<uint8_t> buffer(2048);
    while (true) {
      UdpAddress from;
      auto n = socket_->receive(buffer, &from, SteadyTime::max());
      if (!n) return;
      auto hello = parseHello(std::span(buffer).first(*n), kKey);
      if (!hello) continue;
      hellos_.fetch_add(1);
      auto answer = answerHello(*hello, kKey);
      if (!answer) continue;
      {
        // last_ is stored before the reply leaves, so a test whose client has just finished finds
        // the matching server side in last(). The lock ends before anything is sent.
        std::lock_guard lock(mu_);
        last_ = *answer;
      }
      if (mangle_) {
        for (const auto& datagram : mangle_(answer->reply)) (void)socket_->send(datagram, &from);
      } else {
        (void)socket_->send(answer->reply, &from);
      }
    }
  }

  std::shared_ptr<testing::MemorySocket> socket_;
  Mangle mangle_;
  std::mutex mu_;
  std::optional<serverHandshake> last_;
  std::atomic<int> hellos_{0};
  TaskHandle task_;
};

std::unique_ptr<pathState> linkOn(std::shared_ptr<DatagramSocket> socket) {
  auto link = std::make_unique<pathState>();
  link->setConn(std::move(socket));
  return link;
}

// Seals on each side and opens on the other, since each side's sending key must be the other's
// receiving key. The first text is 16 bytes long, which checks that opening strips whatever
// sealing added. A failed ASSERT returns from this helper alone, and the calling test goes on.
void expectChannelsMatch(channel& client, channel& server) {
  auto up = client.seal(3, bytes("client to server"));
  auto opened = server.open(up);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->payload.size(), 16u);
  auto down = server.seal(5, bytes("server to client"));
  EXPECT_TRUE(client.open(down).has_value());
}

TEST(HandshakeTest, HelloLayout) {
  auto hello = buildHello(kKey, 7, crypto::systemRandom(), 1'700'000'000);
  ASSERT_TRUE(hello.has_value());
  const auto& p = hello->packet;
  // The layout is version, type and slot at 0 to 2, the random at 3 to 18, the public key at 19 to
  // 50, the time as a 64-bit number at 51 to 58 and the MAC at 59 to 90.
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(p[2], 7);
  EXPECT_EQ(getU64(p.data() + 51), 1'700'000'000u);
  EXPECT_TRUE(std::equal(hello->signedPart.begin(), hello->signedPart.end(), p.begin()));
  auto publicKey = crypto::x25519Base(hello->privateKey);
  ASSERT_TRUE(publicKey.has_value());
  EXPECT_TRUE(std::equal(publicKey->begin(), publicKey->end(), p.begin() + 19));
  // The MAC covers everything before it: 3 + 16 + 32 + 8 = 59 bytes.
  auto mac = crypto::hmacSha256(kKey, std::span(p).first(59));
  EXPECT_TRUE(std::equal(mac.begin(), mac.end(), p.begin() + 59));

  // Every hello is new: random, key pair and so the MAC.
  auto other = buildHello(kKey, 7, crypto::systemRandom(), 1'700'000'000);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(std::equal(p.begin() + 3, p.begin() + 19, other->packet.begin() + 3));
  EXPECT_NE(hello->privateKey, other->privateKey);
}

TEST(HandshakeTest, AuthKeyIsSha256OfThePskAsTyped) {
  // The trailing space gives another key, so the text is hashed without trimming and both ends
  // must be given exactly the same characters.
  EXPECT_EQ(authKeyFromPsk("abc"), crypto::sha256(bytes("abc")));
  EXPECT_NE(authKeyFromPsk("abc "), authKeyFromPsk("abc"));
}

TEST(HandshakeTest, BothSidesDeriveSwappedKeys) {
  auto hello = buildHello(kKey, 2);
  ASSERT_TRUE(hello.has_value());
  auto info = parseHello(hello->packet, kKey);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->slot, 2);
  auto answer = answerHello(*info, kKey);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  // The client needs the signed part and private key of its own hello again: the first enters the
  // reply's MAC, the second the key exchange.
  auto client = finishHandshake(hello->signedPart, hello->privateKey, answer->reply, kKey);
  ASSERT_TRUE(client.has_value()) << client.error().text();
  expectChannelsMatch(**client, *answer->ch);
}

// Everything wrong with a reply that must give "authentication failed".
TEST(HandshakeTest, FinishRefusesRepliesThatDoNotCheckOut) {
  auto hello = buildHello(kKey, 2);
  ASSERT_TRUE(hello.has_value());
  auto answer = answerHello(*parseHello(hello->packet, kKey), kKey);
  ASSERT_TRUE(answer.has_value());
  std::vector<uint8_t> good(answer->reply.begin(), answer->reply.end());
  auto otherHello = buildHello(kKey, 2);

  struct Case {
    std::string name;
    std::vector<uint8_t> reply;
    AuthKey key = kKey;
    bool otherHelloSigned = false;
  };
  std::vector<Case> cases;
  // Each edit works on a copy of `good`, which stays intact for later cases and the final check.
  // The MAC isn't recomputed, so an edit in the first 59 bytes makes it stale as well.
  auto with = [&](std::string name, auto change) {
    Case c{std::move(name), good};
    change(c.reply);
    cases.push_back(std::move(c));
  };
  with("90 bytes", [](auto& r) { r.pop_back(); });
  with("92 bytes", [](auto& r) { r.push_back(0); });
  with("version 3", [](auto& r) { r[0] = 3; });
  with("type hello", [](auto& r) { r[1] = 1; });
  with("other slot", [](auto& r) { r[2] = 3; });
  with("last MAC byte", [](auto& r) { r[90] ^= 0x01; });
  with("first MAC byte", [](auto& r) { r[59] ^= 0x80; });
  with("server random", [](auto& r) { r[3] ^= 0x01; });
  with("server key", [](auto& r) { r[40] ^= 0x01; });
  with("ignored tail is still MACed", [](auto& r) { r[55] ^= 0x01; });
  cases.push_back({"wrong PSK", good, authKeyFromPsk("lain")});
  // The reply itself is untouched here; it fails because its MAC also covers the signed part of
  // the hello it answers.
  cases.push_back({"reply to another hello", good, kKey, true});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::span<const uint8_t> helloSigned = c.otherHelloSigned ? std::span<const uint8_t>(otherHello->signedPart)
                                                              : std::span<const uint8_t>(hello->signedPart);
    auto result = finishHandshake(helloSigned, hello->privateKey, c.reply, c.key);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(authenticationFailedError())) << result.error().text();
  }
  // The unedited reply still passes with the same hello and key, which shows that the refusals
  // above came from what each case changed.
  EXPECT_TRUE(finishHandshake(hello->signedPart, hello->privateKey, good, kKey).has_value());
}

TEST(HandshakeTest, LowOrderServerKeyIsAKeyExchangeError) {
  auto hello = buildHello(kKey, 2);
  ASSERT_TRUE(hello.has_value());
  // A correctly MACed reply carrying the all-zero point.
  std::array<uint8_t, 91> reply{};
  // Version, type and slot are what the client expects and the MAC below is valid, so the reply
  // passes authentication and the failure comes from the key exchange with the zero point.
  reply[0] = 2;
  reply[1] = 2;
  reply[2] = 2;
  // The MAC input is the hello's signed part followed by the reply's first 59 bytes, in that
  // order; finishHandshake must compute the same.
  auto mac = crypto::hmacSha256(kKey, {hello->signedPart, std::span(reply).first(59)});
  std::copy(mac.begin(), mac.end(), reply.begin() + 59);
  auto result = finishHandshake(hello->signedPart, hello->privateKey, reply, kKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().is(authenticationFailedError()));
  EXPECT_TRUE(result.error().text().starts_with("pertukaran kunci: ")) << result.error().text();
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().text(), "pertukaran kunci: " + result.error().cause()->text());
}

TEST(HandshakeTest, RandomFailureIsPassedBack) {
  FailingRandom random;
  auto hello = buildHello(kKey, 2, random);
  ASSERT_FALSE(hello.has_value());
  EXPECT_TRUE(hello.error().is(random.error));

  // clientHandshake gives up at once, without sending anything.
  LinkPair pair;
  auto link = linkOn(pair.a);
  pathState* links[] = {link.get()};
  auto result = clientHandshake(links, kKey, 2, {.random = &random});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(random.error));
  EXPECT_EQ(pair.b->inbound().sent, 0u);
}

TEST(ClientHandshakeTest, AgainstTheServerFunctionsOverALink) {
  LinkPair pair;
  TestServer server(pair.b);
  auto link = linkOn(pair.a);
  pathState* links[] = {link.get()};
  auto result = clientHandshake(links, kKey, 2);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->linkIndex, 0u);
  auto answered = server.last();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(result->hs.serverRandom, answered->serverRandom);
  EXPECT_EQ(result->hs.clientRandom, answered->clientRandom);
  EXPECT_EQ(answered->slot, 2);
  expectChannelsMatch(*result->hs.ch, *answered->ch);
  EXPECT_EQ(server.hellos(), 1);
}

TEST(ClientHandshakeTest, IgnoresBadRepliesAndKeepsWaiting) {
  LinkPair pair;
  // Five bad datagrams go out ahead of the good one, so the client has to read past each of them.
  // Flipping bit 0 of the slot turns 2 into 3.
  TestServer server(pair.b, [](const std::array<uint8_t, 91>& reply) {
    std::vector<uint8_t> good(reply.begin(), reply.end());
    std::vector<std::vector<uint8_t>> out;
    out.push_back(std::vector<uint8_t>(good.begin(), good.end() - 1));  // 90 bytes
    auto longer = good;
    longer.push_back(0);
    out.push_back(longer);  // 92 bytes
    auto slot = good;
    slot[2] ^= 1;
    out.push_back(slot);
    auto mac = good;
    mac[90] ^= 1;
    out.push_back(mac);
    out.push_back({1, 2, 3});
    out.push_back(good);
    return out;
  });
  auto link = linkOn(pair.a);
  pathState* links[] = {link.get()};
  auto result = clientHandshake(links, kKey, 2);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // All of it within the first attempt.
  EXPECT_EQ(server.hellos(), 1);
  expectChannelsMatch(*result->hs.ch, *server.lastChannel());
}

TEST(ClientHandshakeTest, SilentFirstLinkThenTheSecondAnswers) {
  LinkPair silent(1), answering(2);
  TestServer server(answering.b);
  auto link0 = linkOn(silent.a);
  auto link1 = linkOn(answering.a);
  pathState* links[] = {link0.get(), link1.get()};
  auto start = steadyNow();
  auto result = clientHandshake(links, kKey, 2);
  auto took = steadyNow() - start;
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->linkIndex, 1u);
  // One full deadline on link 0, then one round trip.
  EXPECT_GE(took, kHandshakeAttemptTimeout);
  EXPECT_LT(took, kHandshakeAttemptTimeout + 1500ms);
  EXPECT_EQ(silent.b->inbound().sent, 1u);
}

// Which links the four attempts use, and what comes back when none answers.
TEST(ClientHandshakeTest, AttemptsRotateOverLinksAndReturnTheLastError) {
  struct Case {
    std::string name;
    int links;
    std::vector<int> withoutSocket;
    // Expected hellos, one entry per link. Attempts take the links in turn and wrap around: three
    // links give 0, 1, 2, 0, hence {2, 1, 1}. When link 0 of two lacks a socket, the turns are 0,
    // 1, 0, 1, so link 1 gets two hellos and the other two attempts send nothing.
    std::vector<uint64_t> hellosPerLink;
    bool timeout;  // else "authentication failed"
  };
  const Case cases[] = {
      {"one link gets all four", 1, {}, {4}, true},
      {"three links: 0 1 2 0", 3, {}, {2, 1, 1}, true},
      {"a link without socket is skipped but counted", 2, {0}, {0, 2}, true},
      {"no socket anywhere", 2, {0, 1}, {0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<LinkPair>> pairs;
    std::vector<std::unique_ptr<pathState>> owned;
    std::vector<pathState*> links;
    for (int i = 0; i < c.links; ++i) {
      pairs.push_back(std::make_unique<LinkPair>(i + 1));
      bool noSocket = std::find(c.withoutSocket.begin(), c.withoutSocket.end(), i) != c.withoutSocket.end();
      owned.push_back(noSocket ? std::make_unique<pathState>() : linkOn(pairs.back()->a));
      links.push_back(owned.back().get());
    }
    auto result = clientHandshake(links, kKey, 2, {.attemptTimeout = 30ms});
    ASSERT_FALSE(result.has_value());
    if (c.timeout) {
      EXPECT_TRUE(result.error().is(socketTimeoutError())) << result.error().text();
    } else {
      EXPECT_TRUE(result.error().is(authenticationFailedError())) << result.error().text();
    }
    for (int i = 0; i < c.links; ++i) {
      EXPECT_EQ(pairs[i]->b->inbound().sent, c.hellosPerLink[i]) << "link " << i;
    }
  }
}

TEST(ClientHandshakeTest, NoLinksAndSendFailures) {
  auto none = clientHandshake({}, kKey, 2);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(authenticationFailedError()));

  LinkPair pair;
  Error refused("network is unreachable");
  pair.a->failSends(refused);
  auto link = linkOn(pair.a);
  pathState* links[] = {link.get()};
  auto result = clientHandshake(links, kKey, 2, {.attemptTimeout = 30ms});
  ASSERT_FALSE(result.has_value());
  // The send error itself comes back, not a timeout, since no hello went out to wait for.
  EXPECT_TRUE(result.error().is(refused));
}

TEST(ClientHandshakeTest, CorruptedRepliesNeverAuthenticate) {
  LinkPair pair(9);
  // Only the replies are corrupted. The four hellos arrive intact and are counted, and since bad
  // replies are ignored, the attempts run into their deadlines and the result is a timeout, not an
  // authentication failure.
  pair.impair(LinkPair::kBtoA, {.corrupt = 1.0});
  TestServer server(pair.b);
  auto link = linkOn(pair.a);
  pathState* links[] = {link.get()};
  auto result = clientHandshake(links, kKey, 2, {.attemptTimeout = 50ms});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(socketTimeoutError()));
  EXPECT_EQ(server.hellos(), 4);
}

TEST(ClientHandshakeTest, LossyLinkStillGetsThrough) {
  // Seeded: of the four hellos and their replies enough survive.
  LinkPair pair(3);
  // An attempt needs both its hello and its reply, so leaving duplicates aside about 0.5 * 0.5 =
  // 25% succeed, and at least one of four does in about 68% of runs. Passing therefore depends on
  // the seed; changing it or the order of random draws may change the outcome.
  pair.impair(LinkPair::kAtoB, {.loss = 0.5});
  pair.impair(LinkPair::kBtoA, {.loss = 0.5, .duplicate = 0.5});
  TestServer server(pair.b);
  auto link = linkOn(pair.a);
  pathState* links[] = {link.get()};
  auto result = clientHandshake(links, kKey, 2, {.attemptTimeout = 200ms});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // An answered hello whose reply was lost leaves a channel too, but the next answer replaces it,
  // so the last one belongs to the reply that got through.
  expectChannelsMatch(*result->hs.ch, *server.lastChannel());
}

}  // namespace
}  // namespace korvane
