// The few facts of a carried IPv4 TCP segment that the bond's delivery side
// looks at: which packets may wait for their neighbours and which need not.
// Pure: the packet is bytes, no OS header is involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

struct tcpSegmentFacts {
  uint8_t flags = 0;   // the TCP header's flag byte
  size_t payload = 0;  // bytes after the TCP header, within the IPv4 total length
};

// The flags and payload length of an IPv4 TCP segment; nullopt for anything
// else, and for a packet too short to hold both headers.
std::optional<tcpSegmentFacts> tcpSegmentOf(std::span<const uint8_t> packet);

// A TCP segment that only acknowledges: ACK set, no payload, and none of
// SYN, FIN or RST. Acknowledgements are cumulative, so losing or reordering one of these
// costs its connection nothing that the next one does not repair.
bool isBareAck(std::span<const uint8_t> packet);

}  // namespace korvane
