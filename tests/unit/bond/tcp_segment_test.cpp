#include "bond/tcp_segment.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace korvane {
namespace {

struct segmentShape {
  uint8_t flags = kTcpAck;
  size_t payload = 0;
  size_t ipHeaderWords = 5;
  size_t tcpHeaderWords = 5;
  size_t padding = 0;  // bytes past the IPv4 total length (a link's padding)
  uint8_t version = 4;
  uint8_t protocol = 6;
};

std::vector<uint8_t> packetOf(const segmentShape& s) {
  const size_t total = s.ipHeaderWords * 4 + s.tcpHeaderWords * 4 + s.payload;
  std::vector<uint8_t> p(total + s.padding, 0);
  p[0] = static_cast<uint8_t>(s.version << 4 | s.ipHeaderWords);
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[9] = s.protocol;
  const size_t tcp = s.ipHeaderWords * 4;
  p[tcp + 12] = static_cast<uint8_t>(s.tcpHeaderWords << 4);
  p[tcp + 13] = s.flags;
  return p;
}

TEST(TcpSegmentTest, BareAcknowledgementsAreToldFromEverythingElse) {
  struct row {
    const char* name;
    segmentShape shape;
    bool bareAck;
    size_t payload;  // tcpSegmentOf's count, for TCP rows
  };
  const row rows[] = {
      {"bare ACK", {}, true, 0},
      {"ACK with data", {.payload = 1}, false, 1},
      {"ACK and PSH, no data", {.flags = kTcpAck | 0x08}, true, 0},
      {"SYN", {.flags = kTcpSyn}, false, 0},
      {"SYN and ACK", {.flags = kTcpSyn | kTcpAck}, false, 0},
      {"FIN and ACK", {.flags = kTcpFin | kTcpAck}, false, 0},
      {"RST and ACK", {.flags = kTcpRst | kTcpAck}, false, 0},
      {"no flag at all", {.flags = 0}, false, 0},
      {"IP and TCP options", {.ipHeaderWords = 6, .tcpHeaderWords = 8}, true, 0},
      {"options and data", {.payload = 100, .ipHeaderWords = 6, .tcpHeaderWords = 8}, false, 100},
      {"padding past the total length", {.padding = 6}, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<uint8_t> p = packetOf(r.shape);
    EXPECT_EQ(isBareAck(p), r.bareAck);
    const auto facts = tcpSegmentOf(p);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->flags, r.shape.flags);
    EXPECT_EQ(facts->payload, r.payload);
  }
}

TEST(TcpSegmentTest, AnythingButAWholeIPv4TcpHeaderIsNoSegment) {
  std::vector<uint8_t> truncated = packetOf({});
  truncated.resize(39);
  std::vector<uint8_t> shortTotal = packetOf({});
  shortTotal[3] = 39;  // the total length leaves no room for the TCP header
  std::vector<uint8_t> badHeaderLength = packetOf({});
  badHeaderLength[0] = 0x44;
  for (const auto& [name, p] :
       {std::pair{"UDP", packetOf({.protocol = 17})}, std::pair{"IPv6", packetOf({.version = 6})},
        std::pair{"truncated", truncated}, std::pair{"total length too short", shortTotal},
        std::pair{"IP header under 20 bytes", badHeaderLength}, std::pair{"empty", std::vector<uint8_t>{}}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tcpSegmentOf(p).has_value());
    EXPECT_FALSE(isBareAck(p));
  }
}

}  // namespace
}  // namespace korvane
