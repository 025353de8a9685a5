// The flow hash: FNV-1a 64 over the fields that name an IPv4 flow.
#pragma once

#include <cstdint>
#include <span>

namespace korvane {

// Hashes packet bytes 12..19 (addresses), byte 9 (protocol) and, when the packet
// is at least 24 bytes long, bytes 20..23 (the TCP/UDP ports of a header without
// options; the header length field is not consulted). A packet shorter than 20
// bytes hashes to 1, and a hash of 0 is returned as 1.
uint64_t flowHash(std::span<const uint8_t> packet);

}  // namespace korvane
