/*
 * Runs the local proxy against a fake dialer, adapter scanner, system proxy and clock, while
 * listening on real loopback ports. A test builds a config, starts the proxy, and then either asks
 * dialDirect for a connection or lets handle() serve one end of a socket pair. The scripted dialer
 * decides how a dial ends and records the calls, and the host records log lines, so path choice
 * and messages can be checked afterwards. A path returned by dialDirect counts as busy until its
 * active counter is lowered, and later choices depend on that.
 */
#include "proxy/proxy_mode.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "proxy/http_request.h"
#include "testing/proxy_fakes.h"
#include "testing/fake_adapter_scanner.h"

namespace korvane {
namespace {

using testing::FakeAdapterScanner;
using testing::link;
using testing::ManualClock;
using testing::RecordingHost;
using testing::RecordingSystemProxy;
using testing::ScriptedDialer;

// Builds a proxy around fakes for the tests below. The proxy is declared last and so is destroyed
// first, while the clock and the fakes it was given still exist.
class ProxyModeTest : public ::testing::Test {
 protected:
  ProxyModeTest() {
    proxyOptions options;
    options.clock = [this] { return clock.now(); };
    options.firstByteWait = std::chrono::milliseconds(300);
    options.requestWait = std::chrono::milliseconds(300);
    proxy = std::make_unique<proxyMode>(host, scanner, dialer, sysProxy, apps, options);
  }

  Config configWith(std::vector<PathConfig> paths, bool systemProxy = false) {
    Config c;
    c.Mode = "proxy";
    // Each config gets a port that is free at that moment, so a test that must reuse a port has to
    // keep its config.
    c.ProxyListen = testing::freeLoopbackPort();
    c.SystemProxy = systemProxy;
    c.Paths = std::move(paths);
    return c;
  }
  std::vector<PathConfig> threeLinks() {
    return {link(1, "eth", "10.0.0.2", 2), link(2, "wlan", "10.0.1.2", 3), link(3, "usb", "10.0.2.2", 4)};
  }
  // Dials `target` and drops the connection at once, as a finished request does.
  Result<void> dialAndDrop(const std::string& target) {
    auto d = proxy->dialDirect(target, 0);
    if (!d) return fail(d.error());
    // dialDirect hands the path back already counted as busy. Without this step it would stay
    // busy, and the rotation and ranking that later requests see would change.
    d->path->active.fetch_sub(1);
    return {};
  }
  // Source address of the first dial since the last dialer.clear(), which is the path the proxy
  // ranked first; empty if nothing was dialled or the dial named no source.
  std::string firstSource() {
    auto calls = dialer.calls();
    if (calls.empty() || !calls.front().source) return "";
    auto ip = *calls.front().source;
    return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
  }

  RecordingHost host;
  FakeAdapterScanner scanner;
  ScriptedDialer dialer;
  RecordingSystemProxy sysProxy;
  noPinnedPath apps;
  ManualClock clock;
  std::unique_ptr<proxyMode> proxy;
};

TEST_F(ProxyModeTest, StartsOnLoopbackStopsAndKeepsTheLastFiguresUntilTheNextStart) {
  Config config = configWith(threeLinks());
  config.Server = "not used";
  config.PSK = "not used";
  ASSERT_TRUE(proxy->start(config));
  const std::string listen = "127.0.0.1:" + std::to_string(config.ProxyListen);
  EXPECT_TRUE(proxy->isRunning());
  EXPECT_EQ(proxy->listenAddress(), listen);
  EXPECT_EQ(host.count("local Proxy active on " + listen + " (direct, no relay/PSK; 3 adapter path(s))"), 1u);

  auto again = proxy->start(config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "proxy is already running");

  // A null error must be accepted too; the text kept after the stop is that of the real one.
  proxy->noteError(nullptr);
  Error dialError("no local adapter could reach the destination");
  proxy->noteError(&dialError);
  ASSERT_TRUE(proxy->dialDirect("192.0.2.1:80", 0));

  ASSERT_TRUE(proxy->stop());
  EXPECT_EQ(host.count("proxy mode stopped"), 1u);
  const proxyStats after = proxy->stats();
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.links, 0);
  EXPECT_EQ(after.listen, listen);
  EXPECT_EQ(after.lastError, "no local adapter could reach the destination");
  auto stopped = proxy->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "proxy is not running");
  auto dial = proxy->dialDirect("192.0.2.1:80", 0);
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().text(), "local direct Proxy is not running");

  // The port is free again, and a new start clears the error.
  ASSERT_TRUE(proxy->start(config));
  EXPECT_EQ(proxy->stats().lastError, "");
  EXPECT_EQ(proxy->stats().links, 3);
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, OfTwoConcurrentStartsExactlyOneWins) {
  const Config config = configWith(threeLinks());
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 2; ++i) {
    starters.emplace_back([&] {
      // The loser has to be refused because the proxy runs already; any other text, such as one
      // about a busy port, fails the test.
      auto r = proxy->start(config);
      if (r) {
        won++;
      } else if (r.error().text() == "proxy is already running") {
        refused++;
      } else {
        ADD_FAILURE() << r.error().text();
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 1);
  ASSERT_TRUE(proxy->stop());
  // Nothing of the losing start is left listening: the port can be taken again.
  ASSERT_TRUE(proxy->start(config));
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, ABusyPortFailsTheStartAndChangesNothing) {
  Config config = configWith(threeLinks());
  ASSERT_TRUE(proxy->start(config));
  proxyMode second(host, scanner, dialer, sysProxy, apps);
  auto r = second.start(config);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().text(), "proxy port " + std::to_string(config.ProxyListen) + " unavailable: "))
      << r.error().text();
  EXPECT_FALSE(second.isRunning());
  EXPECT_EQ(second.stats().listen, "");
  ASSERT_TRUE(proxy->stop());
}

// Each request is dropped before the next, so all paths are idle and the turn alone decides: eth,
// wlan, usb, then eth again.
TEST_F(ProxyModeTest, SuccessiveRequestsRotateOverIdlePaths) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  std::vector<std::string> firsts;
  for (int i = 0; i < 4; ++i) {
    dialer.clear();
    ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
    firsts.push_back(firstSource());
  }
  EXPECT_EQ(firsts, (std::vector<std::string>{"10.0.0.2", "10.0.1.2", "10.0.2.2", "10.0.0.2"}));
  EXPECT_EQ(dialer.calls().front().ifIndex, 2);
  EXPECT_EQ(host.count("proxy: link eth (10.0.0.2) -> 192.0.2.1:80 TCP CONNECTED in "), 2u);
  ASSERT_TRUE(proxy->stop());
}

// Connects under way count as busy: a burst of connections that start while
// one path is idle and two carry one each spreads over all three, instead of
// all taking the idle one (none of them is open yet when the next chooses).
TEST_F(ProxyModeTest, ABurstOfConnectsSpreadsWhileTheyAreUnderWay) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  // One open connection on each of the first two paths (rotation).
  std::vector<std::shared_ptr<directProxyPath>> open;
  for (int i = 0; i < 2; ++i) {
    auto d = proxy->dialDirect("192.0.2.1:80", 0);
    ASSERT_TRUE(d);
    open.push_back(d->path);
  }
  // Four connects that hang in the dialer until released, started one after
  // another once the previous one is in it.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // Waiting gives up the mutex, so several dials can hang here at once; the ten-second limit ends
  // them even if nobody sets the flag.
  dialer.setScript([&](const dialSpec& request) -> std::expected<dialedSocket, dialFault> {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    dialedSocket ok;
    ok.localIP = request.source.value_or(ipv4Address{10, 9, 9, 9});
    return ok;
  });
  dialer.clear();
  std::vector<std::thread> burst;
  // Sized up front so that each thread writes its own element without a lock.
  std::vector<std::shared_ptr<directProxyPath>> burstPaths(4);
  for (size_t i = 0; i < 4; ++i) {
    burst.emplace_back([&, i] {
      if (auto d = proxy->dialDirect("192.0.2.1:80", 0)) burstPaths[i] = d->path;
    });
    // The next connect starts only once this one is recorded in the dialer, for up to about a
    // second; otherwise several would choose at the same moment and the spread would be left to
    // chance.
    for (int wait = 0; wait < 1000 && dialer.calls().size() <= i; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(dialer.calls().size(), i + 1);
  }
  {
    // Setting the flag under the mutex keeps a waiter from checking it just before and then
    // sleeping through the notify.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  for (auto& t : burst) t.join();
  std::map<std::string, int> perPath;
  for (const auto& p : open) ++perPath[p->cfg.Name];
  for (const auto& p : burstPaths) {
    ASSERT_NE(p, nullptr);
    ++perPath[p->cfg.Name];
  }
  // The paths start at 1, 1 and 0 connections: the first connect goes to usb, and the next three
  // take one path each, which makes 2 on every path.
  EXPECT_EQ(perPath, (std::map<std::string, int>{{"eth", 2}, {"usb", 2}, {"wlan", 2}}));
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, ARejectedPinFallsBackToTheSourceAddressAndSaysSoOnce) {
  ASSERT_TRUE(proxy->start(configWith({link(1, "eth", "10.0.0.2", 99)})));
  dialer.setScript([](const dialSpec& request) -> std::expected<dialedSocket, dialFault> {
    // The true marks the fault as a rejected interface pin, which is what opens the way to the
    // retry without an index.
    if (request.ifIndex > 0) return std::unexpected(dialFault{Error("no such device"), true});
    dialedSocket ok;
    ok.localIP = *request.source;
    return ok;
  });
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  const auto calls = dialer.calls();
  // Two dials with two attempts each: the pin is tried again every time, while the log line below
  // appears once.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].ifIndex, 0);
  ASSERT_TRUE(calls[1].source.has_value());
  EXPECT_EQ(host.count("proxy: eth interface pin was rejected; using a source-bound fallback for 10.0.0.2 (check "
                       "the refreshed adapter index if this link still fails)"),
            1u);

  // Both attempts failing give the combined text.
  dialer.setScript([](const dialSpec& request) -> std::expected<dialedSocket, dialFault> {
    if (request.ifIndex > 0) return std::unexpected(dialFault{Error("no such device"), true});
    return std::unexpected(dialFault{Error("connection refused")});
  });
  auto failed = proxy->dialDirect("192.0.2.1:80", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "eth (10.0.0.2): interface pin failed (no such device); source-bound retry failed (connection refused)");
  EXPECT_EQ(host.count("proxy: link eth (10.0.0.2) -> 192.0.2.1:80 TCP FAILED: interface pin failed"), 1u);
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, ARefusedSourceBindRetriesPinnedOnlyAndChecksTheLocalAddress) {
  ASSERT_TRUE(proxy->start(configWith({link(1, "eth", "10.0.0.2", 2)})));
  ipv4Address answerFrom{10, 0, 0, 2};
  dialer.setScript([&](const dialSpec& request) -> std::expected<dialedSocket, dialFault> {
    // Here the fault wraps the invalid-argument error, further down it carries only the words;
    // both lead to a second attempt with the interface pin and no source address.
    if (request.source) return std::unexpected(dialFault{Error::wrap("dial tcp x: bind: %w", errSocketInvalidArgument())});
    dialedSocket ok;
    ok.localIP = answerFrom;
    return ok;
  });
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  EXPECT_EQ(host.count("interface pin was rejected; using a source-bound fallback"), 1u);

  answerFrom = {10, 0, 7, 7};
  auto wrong = proxy->dialDirect("192.0.2.1:80", 0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "eth (10.0.0.2): selected interface fallback used unexpected local address 10.0.7.7 (wanted 10.0.0.2)");

  dialer.setScript([](const dialSpec& request) -> std::expected<dialedSocket, dialFault> {
    if (request.source) return std::unexpected(dialFault{Error("dial tcp x: bind: Invalid argument")});
    return std::unexpected(dialFault{Error("i/o timeout")});
  });
  auto both = proxy->dialDirect("192.0.2.1:80", 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            "eth (10.0.0.2): source bind failed (dial tcp x: bind: Invalid argument); interface-bound retry failed "
            "(i/o timeout)");
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, UnreachableTargetsFailOnEveryPathWithOneLineEach) {
  std::vector<PathConfig> paths = threeLinks();
  // An IPv6 address on a path is as unusable as an IPv6 target: both are turned down before the
  // dialer is called, which is why no call is recorded.
  paths[1].LocalIP = "fe80::1";
  ASSERT_TRUE(proxy->start(configWith(paths)));

  auto v6 = proxy->dialDirect("[2001:db8::1]:80", 0);
  ASSERT_FALSE(v6);
  EXPECT_EQ(host.count("TCP FAILED"), 3u);
  EXPECT_EQ(host.count("proxy: link wlan (fe80::1) -> [2001:db8::1]:80 TCP FAILED: adapter wlan has an invalid IPv4 address"),
            1u);
  EXPECT_TRUE(dialer.calls().empty());

  // A path with a bad address is skipped, the others still serve.
  dialer.clear();
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  EXPECT_EQ(dialer.calls().size(), 3u);
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, APathThatLostADialGoesLastForThirtySecondsThenRejoins) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  // The eth adapter is gone: dials from it time out.
  std::atomic<bool> ethDead{true};
  // Interface index 2 is eth; the fault carries no pin mark, so the path is given up after one
  // attempt and the next one is tried.
  dialer.setScript([&](const dialSpec& request) -> std::expected<dialedSocket, dialFault> {
    if (ethDead && request.ifIndex == 2) return std::unexpected(dialFault{Error("i/o timeout")});
    dialedSocket ok;
    ok.localIP = *request.source;
    return ok;
  });
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));  // eth first, fails, wlan completes
  EXPECT_EQ(dialer.calls().size(), 2u);

  // While eth is idle and the others are busy, it still comes last.
  auto held1 = proxy->dialDirect("192.0.2.1:80", 0);
  auto held2 = proxy->dialDirect("192.0.2.1:80", 0);
  ASSERT_TRUE(held1 && held2);
  dialer.clear();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  for (const dialSpec& call : dialer.calls()) EXPECT_NE(call.ifIndex, 2);

  // After the memory runs out it is tried in its turn again, and recovers.
  clock.advance(std::chrono::seconds(31));
  ethDead = false;
  dialer.clear();
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));
  // eth is idle while the other two hold a connection each, so it is now the first choice.
  EXPECT_EQ(dialer.calls().front().ifIndex, 2);
  held1->path->active.fetch_sub(1);
  held2->path->active.fetch_sub(1);
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, ATargetNoPathReachesMarksNoPath) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  // When all three fail, the fault is put down to the target: each path is tried once and the last
  // error is the one returned.
  dialer.setScript([](const dialSpec&) -> std::expected<dialedSocket, dialFault> {
    return std::unexpected(dialFault{Error("connection refused")});
  });
  auto r = proxy->dialDirect("192.0.2.1:80", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "usb (10.0.2.2): connection refused");  // the last path tried
  dialer.setScript({});
  dialer.clear();
  ASSERT_TRUE(dialAndDrop("192.0.2.1:80"));  // cursor 1: wlan first, nobody marked
  EXPECT_EQ(dialer.calls().front().ifIndex, 3);
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyModeTest, SystemProxyFollowsTheWishWhileRunning) {
  Config config = configWith(threeLinks(), /*systemProxy=*/true);
  const std::string listen = "127.0.0.1:" + std::to_string(config.ProxyListen);
  ASSERT_TRUE(proxy->start(config));
  EXPECT_TRUE(proxy->systemProxyOn());
  EXPECT_EQ(host.count("Windows apps now use the proxy automatically (" + listen + ")"), 1u);

  config.SystemProxy = false;
  proxy->applyLive(config);
  EXPECT_FALSE(proxy->systemProxyOn());
  EXPECT_EQ(host.count("Windows proxy settings restored"), 1u);

  // A failed switch-on is only retried at the next change.
  sysProxy.failNext();
  config.SystemProxy = true;
  proxy->applyLive(config);
  EXPECT_FALSE(proxy->systemProxyOn());
  EXPECT_EQ(host.count("warning: could not set the Windows system proxy: RegSetValueEx(ProxyEnable) failed (code 5)"),
            1u);
  // Same settings as before: since the switch is still off, this call tries again and succeeds,
  // failNext having covered one attempt.
  proxy->applyLive(config);
  EXPECT_TRUE(proxy->systemProxyOn());

  ASSERT_TRUE(proxy->stop());
  EXPECT_FALSE(proxy->systemProxyOn());
  const auto calls = sysProxy.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(calls.back().on);
  for (const auto& call : calls) EXPECT_EQ(call.address, listen);
}

TEST_F(ProxyModeTest, SystemProxyOffInTheSettingsIsNeverTouchedAndAMissingDesktopIsToldOnce) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks(), false)));
  ASSERT_TRUE(proxy->stop());
  EXPECT_TRUE(sysProxy.calls().empty());

  sysProxy.setUnsupported();
  ASSERT_TRUE(proxy->start(configWith(threeLinks(), true)));
  ASSERT_TRUE(proxy->stop());
  ASSERT_TRUE(proxy->start(configWith(threeLinks(), true)));
  ASSERT_TRUE(proxy->stop());
  // Two starts meet the missing support, but one plain line is logged, and none of it as a
  // warning.
  EXPECT_EQ(host.count(errSystemProxyUnsupported().text()), 1u);
  EXPECT_EQ(host.count("warning"), 0u);
  EXPECT_FALSE(proxy->systemProxyOn());
}

TEST_F(ProxyModeTest, LinkStatsShowEachPathAndItsSampledRates) {
  std::vector<PathConfig> paths = threeLinks();
  paths[2].Name = "";
  ASSERT_TRUE(proxy->start(configWith(paths)));
  auto open = proxy->dialDirect("192.0.2.1:80", 0);  // through path 0
  ASSERT_TRUE(open);
  open->path->rttMicros.store(23400);
  // Samples are stamped with a time kept by the test, so 45 steps of 500 ms pass at once.
  SteadyTime t = clock.now();
  for (int i = 0; i < 45; ++i) {
    open->path->bytesDown.fetch_add(1000);
    t += std::chrono::milliseconds(500);
    proxy->sampleRates(t);
  }
  // An extra sample without new bytes. The pair returned holds totals and not rates: 45 times 1000
  // bytes down and none up.
  const auto [up, down] = proxy->sampleRates(t + std::chrono::milliseconds(500));
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 45000u);

  auto stats = proxy->linkStats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].State, "online");
  EXPECT_DOUBLE_EQ(stats[0].RTT, 23.4);
  EXPECT_EQ(stats[0].BytesDown, 45000u);
  EXPECT_EQ(stats[0].Spark.size(), kSparkLength);
  // Still above zero although the last half second brought no bytes, so the rate is taken over a
  // longer window.
  EXPECT_GT(stats[0].Down, 0);
  EXPECT_EQ(stats[0].Up, 0);
  EXPECT_DOUBLE_EQ(stats[0].Spark.back(), stats[0].Up + stats[0].Down);
  // Spark values are in bits per second: 1000 bytes in half a second are 2000 bytes, or 16000
  // bits, a second.
  EXPECT_DOUBLE_EQ(stats[0].Spark.front(), 16000.0);  // a full window of 1000 bytes per 500 ms
  EXPECT_EQ(stats[1].State, "ready");
  EXPECT_EQ(stats[1].RTT, 0);
  EXPECT_EQ(stats[2].Name, "Link 3");
  EXPECT_EQ(stats[2].Priority, 2);

  // Online means at least one open connection; giving it back returns the path to ready and leaves
  // the byte count alone.
  open->path->active.fetch_sub(1);
  stats = proxy->linkStats();
  EXPECT_EQ(stats[0].State, "ready");
  EXPECT_EQ(stats[0].BytesDown, 45000u);
  ASSERT_TRUE(proxy->stop());

  // A path that never carried a connection shows a flat two-point sparkline.
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  EXPECT_EQ(proxy->linkStats()[1].Spark, (std::vector<double>{0, 0}));
  ASSERT_TRUE(proxy->stop());
}

// A client on one end of a socket pair, served by handle() on the other.
class ProxyClientTest : public ProxyModeTest {
 protected:
  // Sets up one conversation. handle() runs on a task of its own because it talks to the client
  // while the test does, and it owns the second socket, whose closing lets readAll finish.
  void serve() {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    client = socketFd(pair[0]);
    served = safeGo("test-proxy-conn", [this, fd = pair[1]] { proxy->handle(socketFd(fd), 0); });
  }
  // Collects until the proxy closes its end, so it returns the whole reply but hangs if the
  // connection stays open.
  std::string readAll() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(client.get(), buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  socketFd client;
  TaskHandle served;
};

TEST_F(ProxyClientTest, FailureRepliesAreExactAndCounted) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  struct row {
    const char* name;
    std::string send;
    std::string reply;
    uint64_t failed;
  };
  dialer.setScript([](const dialSpec&) -> std::expected<dialedSocket, dialFault> {
    return std::unexpected(dialFault{Error("connection refused")});
  });
  // The binary strings are given with their length, as they contain zero bytes at which a plain
  // literal would end.
  const std::vector<row> rows = {
      {"socks bind", std::string("\x05\x01\x00\x05\x02\x00\x01", 7), std::string("\x05\x00\x05\x07\x00\x01\0\0\0\0\0\0", 12), 1},
      {"socks address type", std::string("\x05\x01\x00\x05\x01\x00\x09", 7), std::string("\x05\x00\x05\x08\x00\x01\0\0\0\0\0\0", 12), 1},
      {"socks unreachable", std::string("\x05\x01\x00\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x50", 13),
       std::string("\x05\x00\x05\x05\x00\x01\0\0\0\0\0\0", 12), 1},
      {"http single word", "GET\r\n", std::string(kHttpBadRequest), 1},
      {"http unreachable", "CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n", std::string(kHttpBadGateway), 1},
      {"http secure scheme", "GET https://h/ HTTP/1.1\r\n\r\n", std::string(kHttpBadRequest), 1},
      {"garbage that never ends a line, then close", "\x01\x02garbage", "", 0},
      {"truncated greeting, then close", "\x05\x03\x00", "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const uint64_t before = proxy->stats().failed;
    serve();
    ASSERT_EQ(::send(client.get(), r.send.data(), r.send.size(), 0), static_cast<ssize_t>(r.send.size()));
    // Where no reply is due, ending the sending side tells the proxy that nothing more comes,
    // while the client can still see it close.
    if (r.reply.empty()) ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readAll(), r.reply);
    // The task must have finished before the counter is read, since a failure might be counted
    // after the reply went out.
    served.wait();
    EXPECT_EQ(proxy->stats().failed - before, r.failed);
  }
  // Which path fails last depends on the rotation, so only the parts common to all three are
  // matched.
  const std::string lastError = proxy->stats().lastError;
  EXPECT_TRUE(containsText(lastError, " (10.0.") && containsText(lastError, "): connection refused")) << lastError;
  ASSERT_TRUE(proxy->stop());
}

TEST_F(ProxyClientTest, SilentAndStalledClientsAreClosedWithoutAFailure) {
  ASSERT_TRUE(proxy->start(configWith(threeLinks())));
  // Nothing at all, a single SOCKS byte, and an HTTP head without its closing blank line: three
  // ways to stall at different points.
  for (const std::string& first : {std::string(), std::string("\x05"), std::string("CONNECT h:1 HTTP/1.1\r\n")}) {
    SCOPED_TRACE(first);
    serve();
    if (!first.empty()) {
      ASSERT_GT(::send(client.get(), first.data(), first.size(), 0), 0);
    }
    EXPECT_EQ(readAll(), "");  // closed by the proxy after the short waits of this fixture
    served.wait();
  }
  EXPECT_EQ(proxy->stats().total, 3u);
  EXPECT_EQ(proxy->stats().failed, 0u);
  ASSERT_TRUE(proxy->stop());
}

}  // namespace
}  // namespace korvane
