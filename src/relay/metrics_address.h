// Where the relay serves its metrics: "a.b.c.d:port", or a bare port for
// 127.0.0.1. Counters tell who uses the relay and how much, so the endpoint
// stays on loopback (127.0.0.0/8) unless the operator opts in explicitly
// (`allowRemote`, the -metrics-public flag), e.g. for a scraper on another host
// behind the host's firewall.
#pragma once

#include <string_view>

#include "common/datagram_socket.h"
#include "common/error.h"

namespace korvane {

inline constexpr int kRelayDefaultMetricsPort = 9477;

Result<UdpAddress> parseMetricsAddress(std::string_view text, bool allowRemote);

}  // namespace korvane
