// The addressing rules of tun mode, kept apart from the device so they are
// tested without one: which subnet the relay's TUN device serves, the
// relay's own address in it, and which client slot a packet read from the
// device belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

// An IPv4 subnet, host byte order, network bits cleared.
struct tunSubnet {
  uint32_t network = 0;
  int bits = 24;

  bool contains(uint32_t address) const;
  // The relay's own address: the subnet's first host, "10.77.0.1" for the default.
  std::string relayAddress() const;
  // The relay's address with the prefix length, as `ip address` takes it ("10.77.0.1/24").
  std::string relayAddressWithPrefix() const;
};

// Parses "a.b.c.d/bits" (8 <= bits <= 30). Host bits set in the address are
// refused, and so is a subnet that does not hold every client address
// 10.77.0.1 .. 10.77.0.254: those are fixed by the protocol, so a subnet
// without them could never deliver anything.
Result<tunSubnet> parseTunSubnet(std::string_view text);

// The slot whose client a packet read from the device is for: the last byte
// of its destination 10.77.0.<slot>. Nothing for a packet that is not IPv4,
// shorter than an IPv4 header, addressed outside `subnet` or outside
// 10.77.0.2 .. 10.77.0.254 (.0 and .255 are no client's, .1 is the relay).
std::optional<uint8_t> slotForPacket(std::span<const uint8_t> packet, const tunSubnet& subnet);

}  // namespace korvane
