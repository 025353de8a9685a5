// The state object that "/api/state" returns and the snapshot it is built
// from: connection state, rates, totals, per-link figures, the two throughput
// histories, the activity log, the configuration and the proxy counters.
//
// Locks: the engine's `mu` (never held while a link's statsMu is taken),
// `logMu` and `updateMu`, each taken alone; a link's statsMu is read-locked.
// Every list in the result is a copy. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/path_stats.h"
#include "dashboard/proxy_view.h"
#include "engine/engine.h"

namespace korvane {

struct stateSnapshot {
  bool running = false;
  double uptime = 0;  // seconds, with fractions, while running
  std::string server;
  std::string clientIP;  // "10.77.0.<low 8 bits of the slot>"
  double rateUp = 0;
  double rateDown = 0;
  uint64_t totalUp = 0;
  uint64_t totalDown = 0;
  uint64_t fecRecovered = 0;
  uint64_t holesSkipped = 0;
  std::vector<PathStats> paths;
  std::string error;
  bool bondSafe = false;
  bool updateRequired = false;
  std::string serverVersion;
  uint64_t tunRead = 0;
  uint64_t tunSent = 0;
  uint64_t tunDropped = 0;
};

// The snapshot at `now` (monotonic, for the uptime) and `nowUnixNanos` (for
// the links' liveness).
stateSnapshot snapshot(engine& owner, ProxyView& proxy, SteadyTime now, int64_t nowUnixNanos);

// The 36-key state object; a map, so its keys are written sorted. Nested
// records ("paths", "logs", "config") keep their own key order.
nlohmann::ordered_json statePayload(engine& owner, ProxyView& proxy, SteadyTime now,
                                    int64_t nowUnixNanos);

// The JSON of one link record, keys in record order.
nlohmann::ordered_json pathStatsJson(const PathStats& stats);

}  // namespace korvane
