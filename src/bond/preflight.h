// The server version preflight: a short-lived session on one link that runs
// the handshake, waits briefly for the server's version notice, tells the
// server the preflight is over, and returns what it learned. Answers are cached
// for 60 seconds per server, port and slot.
//
// The bond library opens no sockets itself: the caller passes how to resolve
// addresses and how to open a UDP socket bound to a local address and
// connected to the server (the engine passes the net library's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bond/handshake.h"
#include "common/clock.h"
#include "common/datagram_socket.h"
#include "common/error.h"

namespace korvane {

inline constexpr auto kVersionCacheLifetime = std::chrono::seconds(60);
inline constexpr auto kPreflightNoticeWait = std::chrono::milliseconds(1800);
inline constexpr auto kPreflightEndWait = std::chrono::milliseconds(60);
inline constexpr size_t kPreflightMinPskBytes = 8;

// What the preflight needs of the configuration: the server, port, PSK, slot
// and the links in configuration order.
struct preflightLink {
  std::string localIP;
  bool enabled = false;
};

struct preflightRequest {
  std::string server;
  int64_t port = 0;
  std::string psk;
  int64_t slot = 0;
  std::vector<preflightLink> links;
};

// The result: the three notice lines (empty when no notice came) and whether
// the server answered the handshake.
struct serverVersionInfo {
  std::string version;
  std::string url;
  std::string message;
  bool reachable = false;

  bool operator==(const serverVersionInfo&) const = default;
};

// How the preflight reaches the network and the clock.
struct preflightEnv {
  // "host:port" (bracketed host accepted) to an IPv4 UDP address.
  std::function<Result<UdpAddress>(std::string_view hostPort)> resolve;
  // A UDP socket bound to `local` and connected to `server`.
  std::function<Result<std::shared_ptr<DatagramSocket>>(const UdpAddress& local,
                                                        const UdpAddress& server)>
      dial;
  // The clock of the cache.
  std::function<SteadyTime()> now = [] { return steadyNow(); };
  clientHandshakeOptions handshake{};
  std::chrono::nanoseconds noticeWait = kPreflightNoticeWait;
  std::chrono::nanoseconds endWait = kPreflightEndWait;
};

// The process-wide cache of answers (any number of callers; the mutex guards
// only look-ups and stores, never the network exchange). Entries are never
// removed; one older than 60 s is ignored and replaced by the next success.
class versionCache {
 public:
  struct entry {
    serverVersionInfo info;
    SteadyTime at{};
  };

  std::optional<serverVersionInfo> lookup(const std::string& key, SteadyTime now) const;
  void store(const std::string& key, serverVersionInfo info, SteadyTime now);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, entry> entries_;  // guarded by mu_
};

versionCache& processVersionCache();

// "server:port#slot", or "[server]:port#slot" when the server text holds ':'.
std::string versionCacheKey(std::string_view server, int64_t port, int64_t slot);

// Runs the preflight (or answers from the cache). Every failure (empty server,
// PSK shorter than 8 bytes, port 0 or less, unresolvable server, no usable
// local address, socket error, handshake failure) gives empty texts and
// reachable false, is not cached, and leaves nothing running. A server that
// answers the handshake but sends no notice in time gives empty texts and
// reachable true, which is cached.
serverVersionInfo probeServerVersion(const preflightRequest& request, const preflightEnv& env,
                                     versionCache& cache = processVersionCache());

}  // namespace korvane
