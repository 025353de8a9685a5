// What the dashboard reads of proxy mode: its running flag, the system-proxy
// switch, the listen address, the statistics map, the per-path figures and
// the per-path rate sampling. The composition root hands the state payload
// and the rate sampler one ProxyView; implementations are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/path_stats.h"

namespace korvane {

// The proxy's statistics map ("proxy_running", "proxy_listen", "proxy_links",
// "proxy_active", "proxy_total", "proxy_failed", "proxy_up", "proxy_down",
// "proxy_last_error").
struct proxyStats {
  bool running = false;
  std::string listen;  // the last listen address, "" before the first start
  int64_t links = 0;
  int64_t active = 0;
  uint64_t total = 0;
  uint64_t failed = 0;
  uint64_t up = 0;
  uint64_t down = 0;
  std::string lastError;
};

class ProxyView {
 public:
  virtual ~ProxyView() = default;
  virtual bool isRunning() = 0;
  // True while the proxy has the system proxy switched on.
  virtual bool systemProxyOn() = 0;
  virtual std::string listenAddress() = 0;
  virtual proxyStats stats() = 0;
  // One record per proxy path, in order.
  virtual std::vector<PathStats> linkStats() = 0;
  // One sampling round over the proxy's paths; returns the byte totals
  // (up, down) summed over them.
  virtual std::pair<uint64_t, uint64_t> sampleRates(SteadyTime now) = 0;
};

// A proxy that has never been started: what the dashboard shows while the
// program has no proxy mode to drive.
class neverStartedProxy : public ProxyView {
 public:
  bool isRunning() override { return false; }
  bool systemProxyOn() override { return false; }
  std::string listenAddress() override { return {}; }
  proxyStats stats() override { return {}; }
  std::vector<PathStats> linkStats() override { return {}; }
  std::pair<uint64_t, uint64_t> sampleRates(SteadyTime) override { return {0, 0}; }
};

}  // namespace korvane
