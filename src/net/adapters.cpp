/*
 * Sorts adapters into kinds by keywords and brings stored links up to date from a scan. The
 * refresh works on a copy of the links, looks up the adapter for each and writes only fields that
 * differ, so the changed flag stays false when a scan brings nothing new.
 */
#include "net/adapters.h"

#include <array>

#include "common/strings.h"

namespace korvane {
namespace {

struct KindRow {
  std::vector<std::string_view> keywords;
  std::string_view kind;
  std::string_view label;
};

const std::array<KindRow, 3>& kindRows() {
  // Keywords must be lower case, as they are searched in lower-cased text. Row order matters: a
  // wireless adapter whose driver name contains "usb" is still Wi-Fi.
  static const std::array<KindRow, 3> rows = {{
      {{"bluetooth"}, "bt", "Bluetooth tethering"},
      {{"wi-fi", "wireless", "wlan"}, "wifi", "Wi-Fi / hotspot"},
      {{"remote ndis", "rndis", "usb", "tethering", "mobile broadband", "wwan"}, "usb", "USB tethering"},
  }};
  return rows;
}

// The result points into `adapters` and is valid only while that vector is unchanged; null means
// no match.
const detectedAdapter* findAdapter(const PathConfig& link, const std::vector<detectedAdapter>& adapters) {
  if (!link.LocalIP.empty()) {
    for (const auto& adapter : adapters) {
      if (adapter.LocalIP == link.LocalIP) return &adapter;
    }
  }
  if (!link.Name.empty()) {
    for (const auto& adapter : adapters) {
      if (adapter.Name == link.Name) return &adapter;
    }
  }
  return nullptr;
}

}  // namespace

AdapterKind classify(std::string_view description) {
  std::string lower = toLowerAscii(description);
  for (const auto& row : kindRows()) {
    for (auto keyword : row.keywords) {
      if (lower.find(keyword) != std::string::npos) return {std::string(row.kind), std::string(row.label)};
    }
  }
  return {"lan", "LAN / Ethernet"};
}

RefreshedPaths refreshPathMetadata(const std::vector<PathConfig>& links, const std::vector<detectedAdapter>& adapters) {
  RefreshedPaths out{links, false};
  for (auto& link : out.paths) {
    const detectedAdapter* adapter = findAdapter(link, adapters);
    if (adapter == nullptr) continue;
    // Differs only for a link found by name; an empty scanned address leaves the stored one in
    // place.
    if (!adapter->LocalIP.empty() && adapter->LocalIP != link.LocalIP) {
      link.LocalIP = adapter->LocalIP;
      out.changed = true;
    }
    if (adapter->IfIndex != link.IfIndex) {
      link.IfIndex = adapter->IfIndex;
      out.changed = true;
    }
    // Also when the adapter's is empty: a link whose adapter lost its default
    // route loses its gateway.
    if (adapter->Gateway != link.Gateway) {
      link.Gateway = adapter->Gateway;
      out.changed = true;
    }
    if (link.Name.empty() && !adapter->Name.empty()) {
      link.Name = adapter->Name;
      out.changed = true;
    }
  }
  return out;
}

Result<std::vector<detectedAdapter>> scanAdapters() { return systemAdapterScanner().scanAdapters(); }

}  // namespace korvane
