// Tun mode's addressing: which subnets the relay accepts, its own address in
// them, and which client a packet read from the device is for.
#include <gtest/gtest.h>

#include <vector>

#include "common/byte_order.h"
#include "relay/tun_route.h"

namespace korvane {
namespace {

TEST(TunSubnetTest, ParsesOnlySubnetsHoldingTheClientAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* relay;  // relay address with prefix when ok
  };
  const Case cases[] = {
      {"10.77.0.0/24", true, "10.77.0.1/24"},
      {"10.77.0.0/16", true, "10.77.0.1/16"},
      {"10.0.0.0/8", true, "10.0.0.1/8"},
      {"10.77.0.0/25", false, ""},   // 10.77.0.200 would lie outside
      {"10.77.0.128/25", false, ""},  // and here 10.77.0.2
      {"10.78.0.0/24", false, ""},
      {"10.77.0.1/24", false, ""},   // host bits set
      {"10.77.0.0", false, ""},
      {"10.77.0.0/", false, ""},
      {"10.77.0.0/7", false, ""},
      {"10.77.0.0/31", false, ""},
      {"10.77.0.0/24x", false, ""},
      {"10.77.00.0/24", false, ""},
      {"10.77.0.256/24", false, ""},
      {"10.77.0/24", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto subnet = parseTunSubnet(c.text);
    ASSERT_EQ(subnet.has_value(), c.ok) << (subnet ? "" : subnet.error().text());
    if (c.ok) {
      EXPECT_EQ(subnet->relayAddressWithPrefix(), c.relay);
    }
  }
  EXPECT_EQ(parseTunSubnet("10.77.0.0/24")->relayAddress(), "10.77.0.1");
}

std::vector<uint8_t> packetTo(uint8_t a, uint8_t b, uint8_t c, uint8_t d, size_t size = 28, uint8_t version = 4) {
  std::vector<uint8_t> p(size);
  if (!p.empty()) p[0] = static_cast<uint8_t>(version << 4 | 5);
  if (size >= 20) {
    p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 1;
    p[16] = a, p[17] = b, p[18] = c, p[19] = d;
  }
  return p;
}

TEST(TunSubnetTest, SlotIsTheLastByteOfAClientDestination) {
  const tunSubnet narrow = *parseTunSubnet("10.77.0.0/24");
  const tunSubnet wide = *parseTunSubnet("10.0.0.0/8");
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<uint8_t> slot;
  };
  const Case cases[] = {
      {"client 2", packetTo(10, 77, 0, 2), 2},
      {"client 7", packetTo(10, 77, 0, 7), 7},
      {"client 254", packetTo(10, 77, 0, 254), 254},
      {"the relay itself", packetTo(10, 77, 0, 1), std::nullopt},
      {"network address", packetTo(10, 77, 0, 0), std::nullopt},
      {"broadcast", packetTo(10, 77, 0, 255), std::nullopt},
      {"another subnet", packetTo(10, 78, 0, 7), std::nullopt},
      {"outside", packetTo(93, 184, 216, 34), std::nullopt},
      {"IPv6", packetTo(10, 77, 0, 7, 40, 6), std::nullopt},
      {"short header", packetTo(10, 77, 0, 7, 19), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slotForPacket(c.packet, narrow), c.slot);
  }
  // A wider subnet still hands back only 10.77.0.<slot>: other addresses in it
  // belong to no client.
  EXPECT_EQ(slotForPacket(packetTo(10, 77, 0, 9), wide), std::optional<uint8_t>(9));
  EXPECT_EQ(slotForPacket(packetTo(10, 77, 1, 9), wide), std::nullopt);
}

}  // namespace
}  // namespace korvane
