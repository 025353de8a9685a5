// directProxyPath: one adapter path of the local proxy with its live counters
// and rate history, and proxyCounters: the proxy's totals over all paths.
// Counters are atomics read by the dashboard at any time; `statsMu` guards the
// rate fields, taken only by the sampler and the per-path statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/rate_point.h"
#include "engine/config_model.h"

namespace korvane {

struct directProxyPath {
  explicit directProxyPath(PathConfig config) : cfg(std::move(config)) {}

  const PathConfig cfg;
  std::atomic<int64_t> active{0};   // connections open through this path
  std::atomic<int64_t> dialing{0};  // connects under way on it
  std::atomic<uint64_t> bytesUp{0};
  std::atomic<uint64_t> bytesDown{0};
  std::atomic<int64_t> rttMicros{0};  // smoothed connect time, 0 until the first connection
  std::atomic<bool> pinFallbackLogged{false};
  // When this path last failed a dial that another path then completed
  // (steady nanoseconds, 0 = never or since recovered). Such a path sorts last
  // for a while, so a dead adapter does not cost every new connection its
  // connect time-out.
  std::atomic<int64_t> lostDialAt{0};

  std::mutex statsMu;
  std::vector<ratePoint> samples;  // statsMu
  double rateUp = 0;               // statsMu, bits per second
  double rateDown = 0;             // statsMu, bits per second
  std::vector<double> spark;       // statsMu, at most kSparkLength, oldest first
};

struct proxyCounters {
  // Client connections being relayed. Not reset by start: relays from before
  // a stop still run and subtract when they end.
  std::atomic<int64_t> active{0};
  std::atomic<uint64_t> bytesUp{0};
  std::atomic<uint64_t> bytesDown{0};
  std::atomic<uint64_t> connTotal{0};
  std::atomic<uint64_t> failTotal{0};
};

}  // namespace korvane
