/*
 * Checks how network adapters are sorted into kinds, how gateways and link speeds are read and
 * shown, and how saved paths are brought up to date from a scan. Most tests walk a table of inputs
 * and expected results, and SCOPED_TRACE names the row that failed. The path tests build saved
 * links and scanned adapters with two small helpers, pass both to refreshPathMetadata, and compare
 * whole structs together with the changed flag. Everything runs on literal data, so no real
 * adapter or routing table is involved.
 */
#include "net/adapters.h"

#include <gtest/gtest.h>

#include "net/adapter_facts.h"
#include "testing/fake_adapter_scanner.h"

namespace korvane {
namespace {

// A description can contain words from several rows, so the order of the checks decides.
// "Bluetooth USB wireless network" is bt because Bluetooth is tested before wireless and USB. Case
// does not matter ("INTEL WI-FI"), and text that matches nothing, even an empty string, falls back
// to lan.
TEST(Classify, FirstMatchingRowWins) {
  struct Case {
    const char* description;
    const char* kind;
    const char* label;
  } cases[] = {
      {"Intel(R) Wi-Fi 6 AX201 160MHz", "wifi", "Wi-Fi / hotspot"},
      {"INTEL WI-FI", "wifi", "Wi-Fi / hotspot"},
      {"Qualcomm WLAN adapter", "wifi", "Wi-Fi / hotspot"},
      {"Remote NDIS based Internet Sharing Device", "usb", "USB tethering"},
      {"Apple Mobile Device Ethernet via USB", "usb", "USB tethering"},
      {"Generic Mobile Broadband Adapter", "usb", "USB tethering"},
      {"Bluetooth Device (Personal Area Network)", "bt", "Bluetooth tethering"},
      {"Bluetooth USB wireless network", "bt", "Bluetooth tethering"},  // row 1 first
      {"Realtek USB Wireless LAN Adapter", "wifi", "Wi-Fi / hotspot"},   // row 2 before row 3
      {"Realtek PCIe GbE Family Controller", "lan", "LAN / Ethernet"},
      {"", "lan", "LAN / Ethernet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // The parentheses around AdapterKind{...} are needed: without them the preprocessor would take
    // the comma inside the braces as a separator between macro arguments.
    EXPECT_EQ(classify(c.description), (AdapterKind{c.kind, c.label}));
  }
}

TEST(Classify, LinuxDescriptionsSortLikeTheirKind) {
  struct Case {
    const char* name;
    const char* driver;
    bool wireless;
    const char* description;
    const char* kind;
  } cases[] = {
      {"wlp2s0", "iwlwifi", true, "Wireless LAN adapter (iwlwifi)", "wifi"},
      {"usb0", "rndis_host", false, "USB tethering adapter (rndis_host)", "usb"},
      {"enx0a1b", "cdc_ncm", false, "USB tethering adapter (cdc_ncm)", "usb"},
      {"eth1", "ipheth", false, "USB tethering adapter (ipheth)", "usb"},
      {"wwan0", "", false, "USB tethering adapter (unknown driver)", "usb"},
      {"wwan0", "qmi_wwan", false, "USB tethering adapter (qmi_wwan)", "usb"},
      {"bnep0", "bnep", false, "Bluetooth network adapter (bnep)", "bt"},
      {"enp3s0", "r8169", false, "Ethernet adapter (r8169)", "lan"},
      {"veth1", "veth", false, "Ethernet adapter (veth)", "lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string description = describeAdapter(c.name, c.driver, c.wireless);
    // The exact text matters because classify sees only this string, not the name, driver or
    // wireless flag. Rewording describeAdapter can therefore move an adapter to another kind.
    EXPECT_EQ(description, c.description);
    EXPECT_EQ(classify(description).kind, c.kind);
  }
}

TEST(AdapterFacts, DefaultGatewaysFromTheRoutingTable) {
  // Addresses are hex with the lowest byte first: 0201A8C0 reads backwards as C0 A8 01 02, which
  // is 192.168.1.2. In the flags, 1 means up and 2 means via a gateway, so only 0003 rows qualify.
  // eth0 takes the metric 100 row over the earlier 600 one, and rows with bad hex or too few
  // columns are skipped.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"  // lower metric wins
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"  // subnet route
      "wlan0\t00000000\t01000A0A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t02000A0A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // equal metric: first stays
      "dead0\t00000000\t01000A0A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"    // not up
      "usb0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"     // no gateway (point-to-point)
      "bad\tzz\t0101A8C0\t0003\t0\t0\t0\t00000000\n"
      "short\t00000000\n";
  auto gateways = defaultGateways(table);
  EXPECT_EQ(gateways, (std::map<std::string, std::string>{{"eth0", "192.168.1.2"}, {"wlan0", "10.10.0.1"}}));
  EXPECT_TRUE(defaultGateways("").empty());
}

// The unit changes at 1000, and a fraction is shown only when there is one: 2500 gives "2.5 Gbps"
// but 10000 gives "10 Gbps". Zero and negative speeds give empty text.
TEST(AdapterFacts, LinkSpeedText) {
  struct Case {
    long long mbps;
    const char* want;
  } cases[] = {{-1, ""}, {0, ""}, {10, "10 Mbps"}, {100, "100 Mbps"}, {1000, "1 Gbps"},
               {2500, "2.5 Gbps"}, {10000, "10 Gbps"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps);
    EXPECT_EQ(formatLinkSpeed(c.mbps), c.want);
  }
}

// Kind, Enabled and Priority are fixed so that the whole-struct comparison also proves a refresh
// leaves them alone. Kind stays "wifi" even when the matching adapter describes itself as an
// Ethernet controller.
PathConfig path(int64_t id, std::string name, std::string ip, std::string gw, int64_t ifIndex) {
  PathConfig out;
  out.ID = id;
  out.Name = std::move(name);
  out.Kind = "wifi";
  out.LocalIP = std::move(ip);
  out.Gateway = std::move(gw);
  out.IfIndex = ifIndex;
  out.Enabled = true;
  out.Priority = 3;
  return out;
}

detectedAdapter adapter(std::string name, std::string ip, std::string gw, int64_t ifIndex) {
  detectedAdapter out;
  out.Name = std::move(name);
  out.Desc = "Realtek PCIe GbE Family Controller";
  out.LocalIP = std::move(ip);
  out.Gateway = std::move(gw);
  out.IfIndex = ifIndex;
  return out;
}

TEST(RefreshPathMetadata, Cases) {
  // "Ethernet" has no gateway, which is how an adapter that lost its default route looks to the
  // refresh.
  const std::vector<detectedAdapter> adapters = {
      adapter("Wi-Fi", "192.168.1.50", "192.168.1.1", 12),
      adapter("Ethernet", "10.0.0.5", "", 7),
      adapter("Ethernet 2", "172.16.0.9", "172.16.0.1", 9),
  };
  struct Case {
    const char* what;
    PathConfig link;
    PathConfig want;
    bool changed;
  } cases[] = {
      {"address changed, same name: found by name and refreshed", path(1, "Wi-Fi", "192.168.1.20", "192.168.0.1", 4),
       path(1, "Wi-Fi", "192.168.1.50", "192.168.1.1", 12), true},
      {"adapter not up: unchanged", path(2, "Cellular", "100.64.0.2", "100.64.0.1", 21),
       path(2, "Cellular", "100.64.0.2", "100.64.0.1", 21), false},
      {"found by address; lost default route loses the gateway", path(3, "Ethernet", "10.0.0.5", "10.0.0.1", 7),
       path(3, "Ethernet", "10.0.0.5", "", 7), true},
      {"address match wins over name match", path(4, "Ethernet", "172.16.0.9", "172.16.0.1", 9),
       path(4, "Ethernet", "172.16.0.9", "172.16.0.1", 9), false},
      {"nameless link takes the adapter's name", path(5, "", "172.16.0.9", "172.16.0.1", 9),
       path(5, "Ethernet 2", "172.16.0.9", "172.16.0.1", 9), true},
      {"no address and no name: unchanged", path(6, "", "", "", 0), path(6, "", "", "", 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<PathConfig> links = {c.link};
    auto refreshed = refreshPathMetadata(links, adapters);
    ASSERT_EQ(refreshed.paths.size(), 1u);
    EXPECT_EQ(refreshed.paths[0], c.want);
    EXPECT_EQ(refreshed.changed, c.changed);
    EXPECT_EQ(links[0], c.link);  // the input is not modified
  }

  // An adapter without an address keeps the link's own.
  auto noIP = refreshPathMetadata({path(7, "Ethernet", "", "", 7)}, {adapter("Ethernet", "", "", 7)});
  // Link and adapter already agree on address, gateway and index, so a refresh with an empty
  // address must not report a change.
  EXPECT_EQ(noIP.paths[0].LocalIP, "");
  EXPECT_FALSE(noIP.changed);
}

TEST(FakeAdapterScanner, ClassifiesAndReportsErrors) {
  testing::FakeAdapterScanner scanner;
  auto wifi = adapter("Wi-Fi", "192.168.1.50", "192.168.1.1", 12);
  wifi.Desc = "Intel Wi-Fi 6";
  scanner.setAdapters({wifi});
  auto scanned = scanner.scanAdapters();
  ASSERT_TRUE(scanned);
  // The helper never sets Kind, so this value must come from the fake classifying Desc during the
  // scan.
  EXPECT_EQ((*scanned)[0].Kind, "wifi");
  scanner.setError(Error("scan failed"));
  EXPECT_FALSE(scanner.scanAdapters());
  // A scan that returns an error is counted too: one success and one failure make 2.
  EXPECT_EQ(scanner.scans(), 2);
}

}  // namespace
}  // namespace korvane
