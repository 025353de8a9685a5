// The engine driving the real proxy: proxy mode as the configured mode, the
// bond fallback, live changes of the system-proxy wish and teardown; and the
// real dialer's pin fallback when a path's interface index is stale.
#include <gtest/gtest.h>

#include "engine/bond_backend.h"
#include "engine/engine.h"
#include "local_servers.h"
#include "proxy/proxy_mode.h"
#include "testing/fake_adapter_scanner.h"
#include "testing/proxy_fakes.h"

namespace korvane {
namespace {

// The first test gives an engine a real proxy and a bond backend, then takes it through start, a
// live change and stop, and again through the fallback entry. The second drives a proxy without an
// engine and dials directly, to see how a bad interface index or source address is handled.
// logged() searches the whole activity log for a substring, so a match may stem from an earlier
// step, and each expected text has to be distinctive.
bool logged(engine& owner, const std::string& part) {
  for (const logEntry& entry : owner.activityLog()) {
    if (entry.Message.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(EngineWithProxy, ProxyModeStartsChangesLiveAndTearsDown) {
  engine owner;
  engineProxyHost host(owner);
  testing::FakeAdapterScanner scanner;
  testing::RecordingSystemProxy desktop;
  noPinnedPath apps;
  auto proxy = std::make_shared<proxyMode>(host, scanner, systemTcpDialer(), desktop, apps);
  owner.setProxy(proxy);
  owner.setBond(makeLinuxBondBackend());

  Config config;
  config.Mode = "proxy";
  config.SystemProxy = true;
  config.ProxyListen = testing::freeLoopbackPort();
  ASSERT_TRUE(owner.setConfig(config));
  ASSERT_TRUE(owner.start());
  EXPECT_TRUE(proxy->isRunning());
  EXPECT_TRUE(owner.isRunning());
  EXPECT_EQ(owner.runningMode(owner.getConfig()), "proxy");
  EXPECT_TRUE(logged(owner, "local Proxy active on 127.0.0.1:" + std::to_string(config.ProxyListen)));
  EXPECT_TRUE(proxy->systemProxyOn());

  config.SystemProxy = false;
  // The proxy is not restarted here; only the system-proxy wish differs from the running
  // configuration.
  owner.applyLive(config);
  EXPECT_FALSE(proxy->systemProxyOn());
  EXPECT_TRUE(logged(owner, "Windows proxy settings restored"));

  ASSERT_TRUE(owner.stop());
  EXPECT_FALSE(proxy->isRunning());
  EXPECT_TRUE(logged(owner, "proxy mode stopped"));
  // The stats go on reporting the listen address after the stop.
  EXPECT_EQ(proxy->stats().listen, "127.0.0.1:" + std::to_string(config.ProxyListen));

  // The bond fallback starts the same proxy, whatever mode is stored.
  config.Mode = "bond";
  ASSERT_TRUE(owner.setConfig(config));
  // Called directly, without owner.start(), so the test needs no bond attempt that really fails.
  ASSERT_TRUE(owner.runProxyFallback("Bond mode failed: test", config));
  EXPECT_TRUE(proxy->isRunning());
  // The fallback must not overwrite the stored choice, and the stop below has to end a proxy
  // started this way too.
  EXPECT_EQ(owner.getConfig().Mode, "bond");
  ASSERT_TRUE(owner.stop());
  EXPECT_FALSE(proxy->isRunning());
}

TEST(RealDialer, AStaleInterfaceIndexFallsBackToTheSourceAddress) {
  testing::RecordingHost host;
  testing::FakeAdapterScanner scanner;
  testing::RecordingSystemProxy desktop;
  noPinnedPath apps;
  proxyMode proxy(host, scanner, systemTcpDialer(), desktop, apps);
  Config config;
  config.SystemProxy = false;
  config.ProxyListen = testing::freeLoopbackPort();
  config.Paths = std::vector<PathConfig>{testing::link(1, "lo-stale", "127.0.0.1", 999999)};
  ASSERT_TRUE(proxy.start(config));

  testing::LoopbackServer target([](int fd) { testing::sendAll(fd, "hi"); });
  const std::string address = "127.0.0.1:" + std::to_string(target.port());
  // Two dials over the same path tell a message logged once from one logged per connection: one
  // rejected pin, two connects.
  for (int i = 0; i < 2; ++i) {
    auto dialed = proxy.dialDirect(address, 0);
    ASSERT_TRUE(dialed) << dialed.error().text();
    EXPECT_EQ(dialed->socket.localIP, (ipv4Address{127, 0, 0, 1}));
    // No relay runs on this connection to lower the path's active count when it ends, so the test
    // does it.
    dialed->path->active.fetch_sub(1);
  }
  EXPECT_EQ(host.count("proxy: lo-stale interface pin was rejected; using a source-bound fallback for 127.0.0.1"), 1u);
  EXPECT_EQ(host.count("proxy: link lo-stale (127.0.0.1) -> " + address + " TCP CONNECTED in "), 2u);

  // A source address the machine does not have fails that path with the system's reason.
  ASSERT_TRUE(proxy.stop());
  // The address comes from a range reserved for documentation, so the bind is expected to fail. It
  // is the only path configured, so no other can hide the failure.
  config.Paths = std::vector<PathConfig>{testing::link(1, "gone", "192.0.2.77", 0)};
  ASSERT_TRUE(proxy.start(config));
  auto refused = proxy.dialDirect(address, 0);
  ASSERT_FALSE(refused);
  // The text names the path and its source first, then the target, then the step that failed.
  EXPECT_EQ(refused.error().text(), "gone (192.0.2.77): dial tcp " + address + ": bind: cannot assign requested address");
  ASSERT_TRUE(proxy.stop());
}

}  // namespace
}  // namespace korvane
