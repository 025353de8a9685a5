/*
 * Checks that rewriteDestination changes an IPv4 destination in place and leaves a valid header
 * checksum. headerChecksum is the independent reference: it fills in the field before the rewrite
 * and judges it afterwards.
 */
#include "relay/echo_plane.h"

#include <gtest/gtest.h>

#include "common/byte_order.h"

namespace korvane {
namespace {

// Skips the checksum field at offset 10, so the result does not depend on what is stored there.
// Folding repeats because it can carry again: 0x2fffe gives 0x10000, then 1.
uint16_t headerChecksum(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) {
    if (i != 10) sum += getU16(header.data() + i);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

TEST(EchoPlaneTest, RewritesTheDestinationAndKeepsTheChecksumValid) {
  struct Case {
    std::array<uint8_t, 4> from;
    std::array<uint8_t, 4> to;
  };
  const Case cases[] = {
      {{93, 184, 216, 1}, {10, 77, 0, 2}},
      {{255, 255, 255, 255}, {10, 77, 0, 254}},
      {{0, 0, 0, 0}, {10, 77, 0, 9}},
      {{10, 77, 0, 9}, {10, 77, 0, 9}},
  };
  for (const Case& row : cases) {
    std::vector<uint8_t> p(40, 0xab);
    p[0] = 0x45;
    std::copy(row.from.begin(), row.from.end(), p.begin() + 16);
    putU16(p.data() + 10, headerChecksum(p));
    auto expected = p;
    std::copy(row.to.begin(), row.to.end(), expected.begin() + 16);
    rewriteDestination(p, row.to);
    EXPECT_EQ(getU16(p.data() + 10), headerChecksum(p));
    // Copying the checksum over leaves the comparison to cover the other 38 bytes.
    putU16(expected.data() + 10, getU16(p.data() + 10));
    EXPECT_EQ(p, expected);  // nothing else changed
  }
  // A checksum left at zero (the loop test's packets) stays zero.
  std::vector<uint8_t> zero(28, 0);
  zero[0] = 0x45;
  rewriteDestination(zero, {10, 77, 0, 3});
  EXPECT_EQ(getU16(zero.data() + 10), 0);
  EXPECT_EQ(zero[19], 3);
}

}  // namespace
}  // namespace korvane
