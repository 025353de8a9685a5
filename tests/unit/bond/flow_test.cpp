#include <gtest/gtest.h>

#include <vector>

#include "bond/flow_cache.h"
#include "bond/flow_hash.h"

namespace korvane {
namespace {

using Bytes = std::vector<uint8_t>;

// 40-byte IPv4/TCP packet from 10.77.0.2:srcPort to 1.1.1.1, all else zero.
Bytes tcpPacket(uint16_t srcPort) {
  Bytes p(40, 0);
  p[0] = 0x45;
  p[9] = 6;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
  p[16] = 1, p[17] = 1, p[18] = 1, p[19] = 1;
  p[20] = static_cast<uint8_t>(srcPort >> 8);
  p[21] = static_cast<uint8_t>(srcPort);
  return p;
}

TEST(FlowHashTest, NamesTheFlowByAddressesProtocolAndPorts) {
  const Bytes a = tcpPacket(1234);
  // FNV-1a 64 of bytes 12..19, 9, 20..23 (computed independently).
  EXPECT_EQ(flowHash(a), 0xf029ed10c341487eULL);
  EXPECT_EQ(flowHash(Bytes(a)), flowHash(a));
  EXPECT_NE(flowHash(tcpPacket(4321)), flowHash(a));

  // Bytes outside the hashed fields do not matter.
  Bytes other = a;
  other[1] = 0xff;   // TOS
  other[8] = 3;      // TTL
  other[30] = 0x77;  // TCP body
  EXPECT_EQ(flowHash(other), flowHash(a));
  Bytes proto = a;
  proto[9] = 17;
  EXPECT_NE(flowHash(proto), flowHash(a));
  Bytes dst = a;
  dst[19] = 2;
  EXPECT_NE(flowHash(dst), flowHash(a));
}

TEST(FlowHashTest, ShortPackets) {
  const Bytes a = tcpPacket(1234);
  // Under 24 bytes the ports are not hashed.
  const Bytes header(a.begin(), a.begin() + 20);
  EXPECT_EQ(flowHash(header), 0x854510b1b086d3bcULL);
  EXPECT_EQ(flowHash(Bytes(a.begin(), a.begin() + 23)), flowHash(header));
  EXPECT_NE(flowHash(Bytes(a.begin(), a.begin() + 24)), flowHash(header));
  // Under 20 bytes there is nothing to name a flow by.
  EXPECT_EQ(flowHash(Bytes(a.begin(), a.begin() + 19)), 1u);
  EXPECT_EQ(flowHash(Bytes{}), 1u);
}

std::vector<linkView> twoAliveLinks() {
  return {{true, true, 0.05, 0, 0}, {true, true, 0.05, 0, 0}};
}

TEST(FlowCacheTest, HitOnlyWhileTheLinkIsUsable) {
  flowCache cache;
  auto links = twoAliveLinks();
  EXPECT_EQ(cache.cachedFlow(7, links), -1);
  cache.cacheFlow(7, 1);
  EXPECT_EQ(cache.cachedFlow(7, links), 1);
  links[1].alive = false;
  EXPECT_EQ(cache.cachedFlow(7, links), -1);
  links[1].alive = true;
  links[1].enabled = false;
  EXPECT_EQ(cache.cachedFlow(7, links), -1);
  cache.cacheFlow(8, 5);  // index past the list
  EXPECT_EQ(cache.cachedFlow(8, twoAliveLinks()), -1);
}

TEST(FlowCacheTest, EvictsTheOldest512Past1024) {
  flowCache cache;
  const auto links = twoAliveLinks();
  for (uint64_t h = 1; h <= 1025; ++h) cache.cacheFlow(h, static_cast<int>(h % 2));
  EXPECT_EQ(cache.size(), 1025u);
  cache.cacheFlow(5000, 0);
  EXPECT_EQ(cache.size(), 514u);
  EXPECT_EQ(cache.listed(), 514u);
  EXPECT_EQ(cache.cachedFlow(1, links), -1);
  EXPECT_EQ(cache.cachedFlow(512, links), -1);
  EXPECT_EQ(cache.cachedFlow(513, links), 1);
  EXPECT_EQ(cache.cachedFlow(1025, links), 1);
  EXPECT_EQ(cache.cachedFlow(5000, links), 0);
}

TEST(FlowCacheTest, ReplacedFlowGoesWithItsOlderEntry) {
  flowCache cache;
  const auto links = twoAliveLinks();
  cache.cacheFlow(1, 0);
  for (uint64_t h = 2; h <= 600; ++h) cache.cacheFlow(h, 0);
  cache.cacheFlow(1, 1);  // placed again: listed twice
  for (uint64_t h = 601; h <= 1024; ++h) cache.cacheFlow(h, 0);
  EXPECT_EQ(cache.listed(), 1025u);
  EXPECT_EQ(cache.cachedFlow(1, links), 1);
  cache.cacheFlow(9999, 0);
  // The older entry of flow 1 was among the oldest 512: its mapping is gone.
  EXPECT_EQ(cache.cachedFlow(1, links), -1);
  EXPECT_EQ(cache.cachedFlow(600, links), 0);
}

}  // namespace
}  // namespace korvane
