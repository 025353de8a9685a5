/*
 * Turns a host, or a host with a port, into an IPv4 address. resolveUdpAddress splits off and
 * checks the port, then passes a non-empty host to resolveIPv4, which tries it as a literal
 * address before asking the system resolver.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "net/udp_socket.h"

namespace korvane {

Result<std::array<uint8_t, 4>> resolveIPv4(std::string_view host) {
  if (auto literal = UdpAddress::fromIp(host, 0)) return literal->ip;
  if (host.empty()) return fail("lookup : no such host");
  std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const char* reason = rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc);
    return failf("lookup {}: {}", name, reason);
  }
  std::array<uint8_t, 4> ip{};
  bool have = false;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
      // s_addr is in network byte order, so the copied bytes are in the order the address is
      // written.
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      ::memcpy(ip.data(), &in->sin_addr.s_addr, 4);
      have = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  if (!have) return failf("lookup {}: no such host", name);
  return ip;
}

Result<UdpAddress> resolveUdpAddress(std::string_view hostPort) {
  // The last colon splits, so "[::1]:80" gives host "[::1]" and port "80".
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return failf("address {}: missing port in address", hostPort);
  std::string_view host = hostPort.substr(0, colon);
  std::string_view portText = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the ptr check refuses "80x". 65536 parses but is
  // out of range; 0 passes.
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
    return failf("address {}: invalid port", hostPort);
  }
  // An empty host means every local address, as for a listening socket.
  if (host.empty()) return UdpAddress{{0, 0, 0, 0}, static_cast<uint16_t>(port)};
  auto ip = resolveIPv4(host);
  if (!ip) return fail(ip.error());
  return UdpAddress{*ip, static_cast<uint16_t>(port)};
}

}  // namespace korvane
