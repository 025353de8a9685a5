// The adapter scan: which physical adapters can serve as links, what kind each
// is, and how stored links are refreshed from a fresh scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/link_config.h"

namespace korvane {

// One adapter found by the scan. JSON keys: "name", "desc", "ip", "gw",
// "speed", "ifindex", "kind", "label".
struct detectedAdapter {
  std::string Name;
  std::string Desc;
  std::string LocalIP;
  std::string Gateway;  // empty when the adapter has no IPv4 default route
  std::string Speed;    // "1 Gbps", "100 Mbps", or empty when unknown
  int64_t IfIndex = 0;
  std::string Kind;   // set by classify: "bt", "wifi", "usb" or "lan"
  std::string Label;  // the kind for people

  bool operator==(const detectedAdapter&) const = default;
};

struct AdapterKind {
  std::string kind;
  std::string label;
  bool operator==(const AdapterKind&) const = default;
};

// Sorts a description into a kind: the first row whose keyword occurs in the
// lower-cased description wins (Bluetooth, then Wi-Fi, then USB tethering,
// else LAN).
AdapterKind classify(std::string_view description);

struct RefreshedPaths {
  std::vector<PathConfig> paths;
  bool changed = false;
};

// Finds each link's adapter (by LocalIP first, then by Name) and takes over its
// LocalIP, IfIndex and Gateway (and the Name when the link had none). ID, Kind,
// Enabled and Priority never change. `links` is not modified.
RefreshedPaths refreshPathMetadata(const std::vector<PathConfig>& links, const std::vector<detectedAdapter>& adapters);

// Lists the adapters that are up with an IPv4 address, leaving out loopback
// and this program's own tunnel adapters, with Kind and Label set. It keeps no
// state; calls from several tasks may overlap.
class AdapterScanner {
 public:
  virtual ~AdapterScanner() = default;
  virtual Result<std::vector<detectedAdapter>> scanAdapters() = 0;
};

// The scanner of this system; lives for the process.
AdapterScanner& systemAdapterScanner();

// Shorthand for systemAdapterScanner().scanAdapters().
Result<std::vector<detectedAdapter>> scanAdapters();

}  // namespace korvane
