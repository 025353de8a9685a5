/*
 * Checks address text with the UdpAddress parser, and interface names by length, refused forms and
 * a scan of each byte.
 */
#include "net/net_values.h"

#include "common/datagram_socket.h"

namespace korvane {

bool isIPv4Text(std::string_view text) { return UdpAddress::fromIp(text, 0).has_value(); }

bool isInterfaceName(std::string_view name) {
  constexpr size_t kMaxNameBytes = 15;  // IFNAMSIZ less the terminator
  if (name.empty() || name.size() > kMaxNameBytes || name == "." || name == ".." || name.front() == '-') {
    return false;
  }
  for (unsigned char c : name) {
    // Also refuses control characters, DEL and all non-ASCII bytes.
    if (c <= ' ' || c == '/' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace korvane
