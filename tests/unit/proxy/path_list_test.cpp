/*
 * Checks how the proxy settles on its paths: one config and one fake scanner are reused while each
 * stage takes away the source before it, so the stages must stay in this order.
 */
#include <gtest/gtest.h>

#include "proxy/proxy_mode.h"
#include "testing/proxy_fakes.h"
#include "testing/fake_adapter_scanner.h"

namespace korvane {
namespace {

TEST(ProxyPathConfigs, ConfiguredLinksFirstThenScannedAdaptersThenTheDefaultRoute) {
  testing::FakeAdapterScanner scanner;
  scanner.setAdapters({{"eth0", "Intel Ethernet", "10.0.0.2", "10.0.0.1", "", 2, "", ""},
                       {"wlan0", "wireless", "10.0.1.2", "", "", 3, "", ""},
                       {"usb0", "rndis", "10.0.2.2", "10.0.2.1", "", 4, "", ""}});
  Config config;
  config.Paths = std::vector<PathConfig>{};
  // IDs run from 1 to 10; dropping the disabled ID 2 and the address-less ID 3 leaves eight: 1 and
  // 4 to 10.
  for (int i = 0; i < 10; ++i) {
    PathConfig p = testing::link(i + 1, "l" + std::to_string(i), "10.1.0." + std::to_string(i + 1), i + 1);
    p.Enabled = i != 1;
    if (i == 2) p.LocalIP.clear();
    config.Paths->push_back(p);
  }
  auto configured = proxyPathConfigs(config, scanner);
  ASSERT_EQ(configured.size(), kMaxProxyPaths);  // the ninth qualifying link is ignored
  EXPECT_EQ(configured.front().ID, 1);
  EXPECT_EQ(configured[1].ID, 4);  // disabled and address-less links left out
  EXPECT_EQ(configured.back().ID, 10);
  EXPECT_EQ(scanner.scans(), 0);

  config.Paths.reset();
  auto scanned = proxyPathConfigs(config, scanner);
  ASSERT_EQ(scanned.size(), 2u);  // only adapters with a gateway
  EXPECT_EQ(scanned[0], (PathConfig{1, "eth0", "lan", "10.0.0.2", "10.0.0.1", 2, true, 0}));
  // IDs count the adapters kept, not those scanned: wlan0 has no gateway, so usb0 gets 2 and not
  // 3.
  EXPECT_EQ(scanned[1].ID, 2);
  EXPECT_EQ(scanned[1].Name, "usb0");
  EXPECT_EQ(scanned[1].Kind, "usb");
  EXPECT_EQ(scanned[1].Priority, 1);

  // A scan error does not reach the caller; it yields one path without an address or interface
  // index.
  scanner.setError(Error("scan failed"));
  auto fallback = proxyPathConfigs(config, scanner);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0], (PathConfig{1, "Default route", "", "", "", 0, true, 0}));
}

}  // namespace
}  // namespace korvane
