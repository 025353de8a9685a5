#include "bond/tcp_segment.h"

#include <algorithm>

namespace korvane {

std::optional<tcpSegmentFacts> tcpSegmentOf(std::span<const uint8_t> p) {
  constexpr uint8_t kProtoTcp = 6;
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != kProtoTcp) return std::nullopt;
  const size_t ihl = (p[0] & 0x0fu) * 4u;
  // A total length beyond the bytes at hand counts only what is there.
  const size_t total = std::min<size_t>(size_t{p[2]} << 8 | p[3], p.size());
  if (ihl < 20 || total < ihl + 20) return std::nullopt;
  const size_t dataOffset = (p[ihl + 12] >> 4) * 4u;
  return tcpSegmentFacts{.flags = p[ihl + 13],
                         .payload = total > ihl + dataOffset ? total - ihl - dataOffset : 0};
}

bool isBareAck(std::span<const uint8_t> packet) {
  const std::optional<tcpSegmentFacts> tcp = tcpSegmentOf(packet);
  return tcp && tcp->payload == 0 && (tcp->flags & kTcpAck) != 0 &&
         (tcp->flags & (kTcpSyn | kTcpFin | kTcpRst)) == 0;
}

}  // namespace korvane
