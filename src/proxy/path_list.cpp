/*
 * Builds the proxy's path list from three sources in turn, stopping at the first that yields an
 * entry: enabled configured paths with a local address, scanned adapters, then a single default
 * route. The result therefore holds between one and kMaxProxyPaths entries.
 */
#include <string>

#include "proxy/proxy_mode.h"

namespace korvane {

std::vector<PathConfig> proxyPathConfigs(const Config& config, AdapterScanner& scanner) {
  std::vector<PathConfig> out;
  if (config.Paths) {
    for (const PathConfig& path : *config.Paths) {
      if (out.size() == kMaxProxyPaths) break;
      if (path.Enabled && !path.LocalIP.empty()) out.push_back(path);
    }
  }
  if (!out.empty()) return out;

  // A scan error counts as a scan that found nothing.
  auto scanned = scanner.scanAdapters();
  if (scanned) {
    for (const detectedAdapter& adapter : *scanned) {
      if (out.size() == kMaxProxyPaths) break;
      if (adapter.LocalIP.empty() || adapter.Gateway.empty()) continue;
      PathConfig path;
      // Skipped adapters leave no gap: the first one kept gets ID 1 and priority 0, the second ID
      // 2 and priority 1.
      const auto n = static_cast<int64_t>(out.size());
      path.ID = n + 1;
      path.Name = adapter.Name;
      path.Kind = adapter.Kind;
      path.LocalIP = adapter.LocalIP;
      path.Gateway = adapter.Gateway;
      path.IfIndex = adapter.IfIndex;
      path.Enabled = true;
      path.Priority = n;
      out.push_back(std::move(path));
    }
  }
  if (!out.empty()) return out;

  PathConfig fallback;
  fallback.ID = 1;
  fallback.Enabled = true;
  fallback.Name = "Default route";
  out.push_back(std::move(fallback));
  return out;
}

}  // namespace korvane
