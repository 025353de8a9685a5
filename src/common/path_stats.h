// PathStats: one link as the dashboard shows it, filled from a bond link, a
// proxy path or a configured link. JSON keys in field order: "id", "name",
// "kind", "local_ip", "enabled", "priority", "state", "rtt", "jitter", "loss",
// "up", "down", "bytes_up", "bytes_down", "spark".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

struct PathStats {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::string LocalIP;
  bool Enabled = false;
  int64_t Priority = 0;
  std::string State;  // "online", "dead", "offline", "ready" or "idle"
  double RTT = 0;     // milliseconds
  double Jitter = 0;  // milliseconds
  double Loss = 0;    // percent
  double Up = 0;      // bits per second
  double Down = 0;    // bits per second
  uint64_t BytesUp = 0;
  uint64_t BytesDown = 0;
  std::vector<double> Spark;  // up + down, bits per second, oldest first

  bool operator==(const PathStats&) const = default;
};

// A link's sparkline keeps this many samples (20 s at one sample per 500 ms).
inline constexpr size_t kSparkLength = 40;

}  // namespace korvane
