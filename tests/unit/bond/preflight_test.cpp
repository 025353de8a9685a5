/*
 * Checks how a client learns a server's version before a session, and when that answer is cached.
 * PreflightSetup supplies the resolver, dialer and clock as lambdas, so a probe's dial lands in
 * FakeServer::dial, which starts a task on one end of a socket pair and returns the other end. The
 * tests then compare the returned info with the server's dial count, the message types it opened
 * and the cache size. Cache ages follow a clock the tests move by hand, while the server's receive
 * loop runs on the real one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "bond/handshake_server.h"
#include "bond/preflight.h"
#include "bond/session.h"
#include "common/task.h"
#include "testing/link_pair.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Used by both the server and request(), so the handshake succeeds unless a test changes the
// request's key.
constexpr std::string_view kPsk = "correct horse battery";

// An in-process server built from the handshake server functions: answers
// hellos, optionally sends a notice, answers pings and records the types of
// what it opened. One LinkPair per dial.
class FakeServer {
 public:
  // When false, hellos are read and ignored. Like `notice`, this is read by the serving tasks
  // without a lock, so set both before the first dial.
  bool answer = true;
  std::string notice;  // sent right after the reply when not empty

  // The tasks use this object's members, so they must end before those are destroyed. stop_ is set
  // first because a task whose socket is still open would otherwise keep looping and the wait
  // would not return.
  ~FakeServer() {
    stop_.store(true);
    for (const TaskHandle& task : tasks_) task.wait();
  }

  Result<std::shared_ptr<DatagramSocket>> dial(const UdpAddress& local, const UdpAddress&) {
    std::lock_guard lock(mu_);
    ++dials_;
    dialedFrom_.push_back(local);
    auto pair = std::make_shared<testing::LinkPair>(dials_);
    // The task holds its own reference to the pair, which keeps the server's end valid after dial
    // returns.
    tasks_.push_back(safeGo("fake-server", [this, pair] { serve(*pair->b); }));
    return std::shared_ptr<DatagramSocket>(pair->a);
  }

  int dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  std::vector<UdpAddress> dialedFrom() {
    std::lock_guard lock(mu_);
    return dialedFrom_;
  }
  // Returns a copy made under the lock, since serving tasks may still be appending while a test
  // looks through it.
  std::vector<uint8_t> typesSeen() {
    std::lock_guard lock(mu_);
    return types_;
  }

 private:
  // Serves one dial until the socket closes or stop_ is set. `ch` stays null until a hello has
  // been answered, and sealed datagrams that come before that are dropped; a repeated hello
  // replaces the channel and gets the notice again.
  void serve(testing::MemorySocket& socket) {
    const AuthKey key = authKeyFromPsk(kPsk);
    std::shared_ptr<channel> ch;
    std::vector<uint8_t> buffer(4096);
    while (!stop_.load()) {
      // The short deadline lets the loop look at stop_ about every 10 ms; a timeout just goes
      // round again.
      auto n = socket.receive(buffer, nullptr, steadyNow() + 10ms);
      if (!n) {
        if (n.error().is(socketClosedError())) return;
        continue;
      }
      std::span<const uint8_t> datagram(buffer.data(), *n);
      // Size alone tells a hello from a sealed message here.
      if (*n == kHelloSize) {
        if (!answer) continue;
        auto hello = parseHello(datagram, key);
        // A hello that does not parse under this key gets no reply, so its sender sees only
        // silence.
        if (!hello) continue;
        auto reply = answerHello(*hello, key);
        if (!reply) continue;
        ch = reply->ch;
        (void)socket.send(reply->reply, nullptr);
        if (!notice.empty()) {
          auto sealed = ch->seal(kMsgNotice, std::span<const uint8_t>(
                                                 reinterpret_cast<const uint8_t*>(notice.data()), notice.size()));
          (void)socket.send(sealed, nullptr);
        }
        continue;
      }
      if (!ch) continue;
      auto opened = ch->open(datagram);
      if (!opened) continue;
      {
        std::lock_guard lock(mu_);
        types_.push_back(opened->type);
      }
      if (opened->type == kMsgPing) (void)socket.send(ch->seal(kMsgPong, opened->payload), nullptr);
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int dials_ = 0;                       // guarded by mu_
  std::vector<UdpAddress> dialedFrom_;  // guarded by mu_
  std::vector<uint8_t> types_;          // guarded by mu_
  std::vector<TaskHandle> tasks_;       // guarded by mu_
};

// The lambdas in env capture `this`, so a setup must stay where it was built and not be copied or
// moved.
struct PreflightSetup {
  FakeServer server;
  std::atomic<int64_t> nowMillis{1'000'000};
  std::vector<std::string> resolved;
  versionCache cache;
  preflightEnv env;

  PreflightSetup() {
    env.resolve = [this](std::string_view text) -> Result<UdpAddress> {
      resolved.emplace_back(text);
      // The resolver gets host and port joined, hence the colon in the prefix. "nowhere" with its
      // port matches neither this nor a literal address, so it fails.
      if (text.starts_with("relay.test:")) return UdpAddress{{192, 0, 2, 10}, 47823};
      if (auto address = UdpAddress::parse(text)) return *address;
      return fail("lookup failed");
    };
    env.dial = [this](const UdpAddress& local, const UdpAddress& remote) { return server.dial(local, remote); };
    env.now = [this] { return SteadyTime{} + std::chrono::milliseconds(nowMillis.load()); };
    // Short limits keep the failing and notice-less cases quick.
    env.handshake.attempts = 2;
    env.handshake.attemptTimeout = 150ms;
    env.noticeWait = 400ms;
    env.endWait = 30ms;
  }

  // A request that succeeds as it stands; tests alter one part of it to see the effect.
  preflightRequest request() const {
    preflightRequest r;
    r.server = "relay.test";
    r.port = 47823;
    r.psk = std::string(kPsk);
    r.slot = 2;
    r.links = {{"10.0.0.1", true}};
    return r;
  }
};

TEST(Preflight, LearnsTheVersionAndEndsThePreflight) {
  PreflightSetup t;
  t.server.notice = "3.2.0\nhttps://example.test/update\nhello";
  const serverVersionInfo got = probeServerVersion(t.request(), t.env, t.cache);
  EXPECT_EQ(got, (serverVersionInfo{"3.2.0", "https://example.test/update", "hello", true}));
  // The end message reaches the server before the socket closes.
  std::vector<uint8_t> types;
  // The server task records the end message on its own thread, possibly after the probe has
  // returned, so the test polls for up to a second.
  const SteadyTime limit = steadyNow() + 1s;
  do {
    types = t.server.typesSeen();
  } while (std::find(types.begin(), types.end(), kMsgPreflightEnd) == types.end() && steadyNow() < limit);
  EXPECT_NE(std::find(types.begin(), types.end(), kMsgPreflightEnd), types.end());
  EXPECT_EQ(t.resolved.front(), "relay.test:47823");
}

TEST(Preflight, CachesForSixtySecondsPerServerPortAndSlot) {
  PreflightSetup t;
  t.server.notice = "3.2.0\nhttps://u/";
  const serverVersionInfo first = probeServerVersion(t.request(), t.env, t.cache);
  ASSERT_TRUE(first.reachable);
  EXPECT_EQ(t.server.dials(), 1);

  t.nowMillis += 59'000;
  EXPECT_EQ(probeServerVersion(t.request(), t.env, t.cache), first);
  EXPECT_EQ(t.server.dials(), 1) << "a cached answer needs no traffic";

  preflightRequest otherSlot = t.request();
  otherSlot.slot = 3;
  EXPECT_TRUE(probeServerVersion(otherSlot, t.env, t.cache).reachable);
  EXPECT_EQ(t.server.dials(), 2) << "another slot is another key";

  // 59 s plus 1 s makes the first entry exactly 60 s old. The hit at 59 s did not renew it, or it
  // would be only 1 s old and no third dial would follow.
  t.nowMillis += 1'000;
  EXPECT_TRUE(probeServerVersion(t.request(), t.env, t.cache).reachable);
  EXPECT_EQ(t.server.dials(), 3) << "an entry of 60 s is stale";
}

TEST(Preflight, NoNoticeIsReachableWithEmptyTextsAndCached) {
  PreflightSetup t;
  const serverVersionInfo got = probeServerVersion(t.request(), t.env, t.cache);
  EXPECT_EQ(got, (serverVersionInfo{"", "", "", true}));
  // A finished handshake is enough for an answer to be cached, even with nothing learned.
  EXPECT_EQ(t.cache.size(), 1u);
}

TEST(Preflight, FailuresReturnUnreachableAndAreNotCached) {
  struct row {
    const char* name;
    void (*change)(preflightRequest&);
    // 0 where the request is turned down before a socket is opened; a wrong PSK shows only in the
    // handshake, after one dial.
    int wantDials;
  };
  const row rows[] = {
      {"empty server", [](preflightRequest& r) { r.server.clear(); }, 0},
      {"PSK of 7 bytes", [](preflightRequest& r) { r.psk = "1234567"; }, 0},
      {"port 0", [](preflightRequest& r) { r.port = 0; }, 0},
      {"unresolvable server", [](preflightRequest& r) { r.server = "nowhere"; }, 0},
      {"no enabled link", [](preflightRequest& r) { r.links = {{"10.0.0.1", false}}; }, 0},
      {"no resolvable link", [](preflightRequest& r) { r.links = {{"not-an-ip", true}}; }, 0},
      {"wrong PSK", [](preflightRequest& r) { r.psk = "another key entirely"; }, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    PreflightSetup t;
    preflightRequest request = t.request();
    r.change(request);
    EXPECT_EQ(probeServerVersion(request, t.env, t.cache), serverVersionInfo{});
    EXPECT_EQ(t.server.dials(), r.wantDials);
    EXPECT_EQ(t.cache.size(), 0u);
  }
}

TEST(Preflight, SilentServerIsTriedAgainNextTime) {
  PreflightSetup t;
  t.server.answer = false;
  EXPECT_FALSE(probeServerVersion(t.request(), t.env, t.cache).reachable);
  EXPECT_FALSE(probeServerVersion(t.request(), t.env, t.cache).reachable);
  // One dial for each probe: the handshake's two attempts share a socket, and the failure left
  // nothing in the cache to answer the second probe.
  EXPECT_EQ(t.server.dials(), 2);
}

TEST(Preflight, UsesTheFirstEnabledLinkWithAnAddress) {
  PreflightSetup t;
  preflightRequest request = t.request();
  // The first is disabled and the second has no address, so the third is taken and the fourth is
  // not dialed.
  request.links = {{"10.0.0.1", false}, {"", true}, {"10.0.0.3", true}, {"10.0.0.4", true}};
  EXPECT_TRUE(probeServerVersion(request, t.env, t.cache).reachable);
  ASSERT_EQ(t.server.dialedFrom().size(), 1u);
  EXPECT_EQ(t.server.dialedFrom()[0], (UdpAddress{{10, 0, 0, 3}, 0}));
}

// Without brackets, the colons of an IPv6 address would run into the one before the port.
TEST(Preflight, CacheKeyBracketsAddressesWithColons) {
  EXPECT_EQ(versionCacheKey("relay.test", 47823, 2), "relay.test:47823#2");
  EXPECT_EQ(versionCacheKey("fe80::1", 47823, 9), "[fe80::1]:47823#9");
}

}  // namespace
}  // namespace korvane
