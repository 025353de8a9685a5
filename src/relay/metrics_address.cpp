/*
 * Turns the -metrics text into an address and refuses non-loopback ones without consent; the
 * result depends on the arguments alone, so main can repeat the parser's successful call and
 * dereference it unchecked.
 */
#include "relay/metrics_address.h"

#include <charconv>
#include <string>

namespace korvane {

Result<UdpAddress> parseMetricsAddress(std::string_view text, bool allowRemote) {
  std::optional<UdpAddress> address;
  if (text.find(':') == std::string_view::npos) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec == std::errc() && end == text.data() + text.size() && port <= 65535 && !text.empty()) {
      address = UdpAddress{{127, 0, 0, 1}, static_cast<uint16_t>(port)};
    }
  } else {
    address = UdpAddress::parse(text);
  }
  if (!address) return failf("-metrics {}: expected a.b.c.d:port or a port", text);
  if (address->ip[0] != 127 && !allowRemote) {
    return failf("-metrics {}: not a loopback address; add -metrics-public to serve the counters to other hosts",
                 text);
  }
  return *address;
}

}  // namespace korvane
