// Conversions between UdpAddress and sockaddr_in.
#pragma once

#include <netinet/in.h>
#include <string.h>

#include "common/datagram_socket.h"

namespace korvane::linuxnet {

inline sockaddr_in toSockaddr(const UdpAddress& address) {
  sockaddr_in out;
  ::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  // Only the port is swapped to network order; the address bytes are already in it and are copied
  // as they are.
  out.sin_port = htons(address.port);
  ::memcpy(&out.sin_addr.s_addr, address.ip.data(), 4);
  return out;
}

// The reverse of toSockaddr. The family is not checked, so the caller must pass an IPv4 address.
inline UdpAddress fromSockaddr(const sockaddr_in& address) {
  UdpAddress out;
  ::memcpy(out.ip.data(), &address.sin_addr.s_addr, 4);
  out.port = ntohs(address.sin_port);
  return out;
}

}  // namespace korvane::linuxnet
