// The link test: one TCP connect to a destination from every link at the same
// time, each limited to 2.5 s, with one activity-log line per link.
//
// The connects go through LinkDialer, so the fan-out, naming, sorting and log
// lines are tested without the network; the Linux dialer binds to the link's
// address and pins the socket to the link's interface. runLinkTest starts
// one task ("link-test") per link and waits for all of them; the tasks share
// only the result queue and the log function, which must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "engine/config_model.h"
#include "net/adapters.h"

namespace korvane {

inline constexpr size_t kMaxLinkTestLinks = 8;
inline constexpr std::chrono::milliseconds kLinkTestLimit{2500};

// One link to test.
struct linkTestLink {
  std::string name;  // "" shows as "Link <position + 1>"
  std::string localIP;
  int64_t ifIndex = 0;  // 0 when not known
};

// One result (JSON keys "link", "local_ip", "ok", "latency_ms" (left out when
// 0), "error" (left out when empty), in this order).
struct probeResult {
  std::string link;
  std::string localIP;
  bool ok = false;
  double latencyMs = 0;
  std::string error;
};
nlohmann::ordered_json probeResultJson(const probeResult& result);

class LinkDialer {
 public:
  virtual ~LinkDialer() = default;
  // Opens a TCP connection over IPv4 to `destination` (host:port; the name
  // resolved by the system) from `localIP`, through interface `ifIndex` (0:
  // find it from the address), within `limit` for the whole attempt, and
  // closes it at once. Returns the connect time, or the system's error.
  virtual Result<std::chrono::nanoseconds> connect(const std::string& localIP, int64_t ifIndex,
                                                   const std::string& destination,
                                                   std::chrono::nanoseconds limit) = 0;
};

// The dialer of this system; lives for the process.
LinkDialer& systemLinkDialer();

// The links to test: the enabled links with a local address, in order, or
// else every adapter of `scan` (a failed scan gives none); at most 8.
std::vector<linkTestLink> linkTestLinks(const Config& config,
                                        const std::function<Result<std::vector<detectedAdapter>>()>& scan);

// Tests every link against `destination` and returns the results sorted by
// link name. `log` receives the activity-log lines.
std::vector<probeResult> runLinkTest(const std::vector<linkTestLink>& links, const std::string& destination,
                                     LinkDialer& dialer, const std::function<void(const std::string&)>& log,
                                     std::chrono::nanoseconds limit = kLinkTestLimit);

}  // namespace korvane
