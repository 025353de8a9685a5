/*
 * Checks that offloadSplitter turns a large TCP frame into correct single segments, completes a
 * partial checksum, and refuses frames it cannot handle. The helpers build an offload header and a
 * packet and join them into one frame; start() examines the frame, and next() is called until it
 * returns 0. A separate, simpler checksum routine verifies the results, so an error in the
 * splitter's own arithmetic cannot hide itself. Since 0 means finished as well as dropped, the
 * tests also look at remaining() or the number of segments.
 */
#include "net/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace korvane {
namespace {

// A plain reference sum, word by word, to check the splitter's checksums
// independently of its own arithmetic.
uint16_t referenceSum(const std::vector<uint8_t>& bytes, size_t from, size_t to, uint32_t start = 0) {
  uint32_t sum = start;
  for (size_t i = from; i < to; i += 2) {
    uint32_t word = uint32_t{bytes[i]} << 8;
    // An odd last byte counts as the high half of a word whose low half is zero, as the Internet
    // checksum requires. Payloads of odd length, such as the one-byte tail below, depend on it.
    if (i + 1 < to) word |= bytes[i + 1];
    sum += word;
    // Adds the carry back in at the low end: 0xffff + 0x0002 = 0x10001 becomes 0x0002.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<uint16_t>(sum);
}

bool ipChecksumValid(const std::vector<uint8_t>& packet) {
  // The low four bits hold the header length in 32-bit words, so 0x45 gives 5 times 4 = 20 bytes.
  const size_t ipLength = size_t{packet[0] & 0x0fu} * 4;
  return referenceSum(packet, 0, ipLength) == 0xffff;
}

bool tcpChecksumValid(const std::vector<uint8_t>& packet) {
  const size_t ipLength = size_t{packet[0] & 0x0fu} * 4;
  // The TCP length comes from the size of the vector, so the packet must end exactly where its
  // data ends.
  const uint32_t pseudo = referenceSum(packet, 12, 20) + 6u + static_cast<uint32_t>(packet.size() - ipLength);
  return referenceSum(packet, ipLength, packet.size(), pseudo) == 0xffff;
}

std::vector<uint8_t> vnet(uint8_t flags, uint8_t gso, uint16_t segment, uint16_t start, uint16_t offset) {
  std::vector<uint8_t> h(kVnetHeaderSize);
  h[0] = flags;
  h[1] = gso;
  // These fields are copied in the byte order of the host, unlike the big-endian packet fields.
  // The first one, the header length, stays 0, so the splitter has to work out the length of the
  // headers from the packet itself.
  const uint16_t fields[4] = {0, segment, start, offset};
  std::memcpy(&h[2], fields, sizeof fields);
  return h;
}

// An IPv4 TCP packet from 10.77.0.2:40000 to 192.0.2.9:5201, with `options`
// bytes of TCP options, `payload` bytes of counting data and TCP flags `flags`.
std::vector<uint8_t> tcpPacket(size_t payload, size_t options, uint8_t flags) {
  const size_t tcpLength = 20 + options;
  std::vector<uint8_t> p(20 + tcpLength + payload);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = 0x12;
  p[5] = 0x34;  // identification 0x1234
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  const uint8_t addresses[8] = {10, 77, 0, 2, 192, 0, 2, 9};
  std::memcpy(&p[12], addresses, sizeof addresses);
  p[20] = 0x9c;
  p[21] = 0x40;
  p[22] = 0x14;
  p[23] = 0x51;
  p[24] = 0xff;
  p[25] = 0xff;
  p[26] = 0xff;
  p[27] = 0x00;  // sequence 0xffffff00: the cuts wrap around
  p[32] = static_cast<uint8_t>((tcpLength / 4) << 4);
  p[33] = flags;
  p[34] = 0x01;  // window
  for (size_t i = 0; i < options; ++i) p[40 + i] = 1;  // no-operation options
  // The pattern repeats every 256 bytes. The segment sizes used here are not multiples of 256, so
  // segments that were swapped or cut at the wrong place do not compare equal. The IP checksum is
  // left at 0 for the splitter to fill in.
  for (size_t i = 0; i < payload; ++i) p[20 + tcpLength + i] = static_cast<uint8_t>(i * 7 + 3);
  // As the sender's stack leaves it: a partial sum (here a stale one) that the
  // splitter must not trust.
  p[36] = 0xab;
  p[37] = 0xcd;
  return p;
}

std::vector<uint8_t> frameOf(const std::vector<uint8_t>& header, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> frame = header;
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

std::vector<std::vector<uint8_t>> splitAll(offloadSplitter& splitter, size_t outSize = 2048) {
  std::vector<std::vector<uint8_t>> out;
  // The buffer must hold the largest segment, because one that does not fit ends the loop early
  // just like a finished frame. The longest here is 52 + 1308 = 1360 bytes.
  std::vector<uint8_t> buffer(outSize);
  while (size_t n = splitter.next(buffer)) out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
  return out;
}

uint32_t sequenceOf(const std::vector<uint8_t>& p) {
  return (uint32_t{p[24]} << 24) | (uint32_t{p[25]} << 16) | (uint32_t{p[26]} << 8) | p[27];
}

TEST(OffloadSplitter, CutsALargeTcpPacketIntoValidSegments) {
  // These flags need different treatment when a packet is cut: CWR belongs to the first segment,
  // PSH and FIN to the last, and ACK to all of them.
  constexpr uint8_t kCwrPshFinAck = 0x80 | 0x08 | 0x01 | 0x10;
  struct Case {
    size_t payload;
    size_t options;
    uint16_t segment;
    // The payload divided by the segment size, rounded up: 65000 / 1308 gives 49 full segments of
    // 64092 bytes in total and a last one of 908.
    size_t segments;
  } cases[] = {
      {3000, 0, 1000, 3},   // exact multiple
      {3001, 12, 1000, 4},  // a one-byte tail, with timestamps-sized options
      {999, 0, 1000, 1},    // smaller than one segment
      {65000, 12, 1308, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::vector<uint8_t> packet = tcpPacket(c.payload, c.options, kCwrPshFinAck);
    const std::vector<uint8_t> frame = frameOf(vnet(1, vnetHeader::kGsoTcp4, c.segment, 20, 16), packet);
    offloadSplitter splitter;
    ASSERT_TRUE(splitter.start(frame));
    EXPECT_EQ(splitter.remaining(), c.segments);
    const auto segments = splitAll(splitter);
    ASSERT_EQ(segments.size(), c.segments);
    EXPECT_EQ(splitter.remaining(), 0u);
    const size_t headers = 40 + c.options;
    std::vector<uint8_t> payload;
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      const bool last = i + 1 == segments.size();
      // Every segment but the last is full, and the last takes what is left: for 3001 bytes that
      // is 3001 - 3 * 1000 = 1.
      EXPECT_EQ(s.size(), headers + (last ? c.payload - i * c.segment : c.segment));
      EXPECT_EQ((size_t{s[2]} << 8) | s[3], s.size());
      EXPECT_EQ((uint16_t{s[4]} << 8 | s[5]), 0x1234 + i);
      // Unsigned arithmetic wraps at 32 bits as TCP sequence numbers do: the second segment of
      // 1000 bytes starts at 0xffffff00 + 1000, which is 744.
      EXPECT_EQ(sequenceOf(s), 0xffffff00u + static_cast<uint32_t>(i * c.segment));
      EXPECT_EQ(s[33] & 0x80, i == 0 ? 0x80 : 0) << "CWR only on the first";
      EXPECT_EQ(s[33] & 0x09, last ? 0x09 : 0) << "FIN and PSH only on the last";
      EXPECT_EQ(s[33] & 0x10, 0x10);
      EXPECT_TRUE(std::equal(s.begin() + 40, s.begin() + static_cast<long>(headers), packet.begin() + 40));
      EXPECT_TRUE(ipChecksumValid(s));
      EXPECT_TRUE(tcpChecksumValid(s));
      payload.insert(payload.end(), s.begin() + static_cast<long>(headers), s.end());
    }
    // Put together, the pieces must give the original payload, with no byte lost, repeated or
    // moved at a cut.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + static_cast<long>(headers),
                           packet.end()));
    EXPECT_EQ(payload.size(), c.payload);
  }
}

// Rounding up 0 / 1000 would give no segments at all, yet a bare ACK must still be delivered, so
// the 40 bytes of headers go out once.
TEST(OffloadSplitter, ALargePacketWithoutPayloadGoesOutOnce) {
  const std::vector<uint8_t> frame = frameOf(vnet(1, vnetHeader::kGsoTcp4, 1000, 20, 16), tcpPacket(0, 0, 0x10));
  offloadSplitter splitter;
  ASSERT_TRUE(splitter.start(frame));
  const auto segments = splitAll(splitter);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].size(), 40u);
  EXPECT_TRUE(tcpChecksumValid(segments[0]));
}

TEST(OffloadSplitter, FinishesAPartialChecksumOfAWholePacket) {
  // A UDP datagram as the stack leaves it: the checksum field holds the
  // pseudo-header's folded sum, the rest is for the "card".
  std::vector<uint8_t> p = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17, 0, 0, 10, 77, 0, 2, 192, 0, 2, 9,
                            0x30, 0x39, 0, 53, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  p[10] = 0x77;  // left alone: the IP header's checksum is not the splitter's
  // 17 is the UDP protocol number and 12 the UDP length, 8 bytes of header plus "ping". The folded
  // sum is stored without being inverted; the splitter adds the datagram to it and inverts the
  // result.
  const uint16_t pseudo = referenceSum(p, 12, 20, 17u + 12u);
  p[26] = static_cast<uint8_t>(pseudo >> 8);
  p[27] = static_cast<uint8_t>(pseudo);
  // The checksum covers everything from byte 20 to the end and is stored at 20 + 6 = 26. A GSO
  // type of 0 means the packet stays whole.
  const std::vector<uint8_t> frame = frameOf(vnet(vnetHeader::kNeedsChecksum, 0, 0, 20, 6), p);
  offloadSplitter splitter;
  ASSERT_TRUE(splitter.start(frame));
  const auto out = splitAll(splitter);
  ASSERT_EQ(out.size(), 1u);
  const uint32_t pseudoAgain = referenceSum(out[0], 12, 20) + 17u + 12u;
  EXPECT_EQ(referenceSum(out[0], 20, out[0].size(), pseudoAgain), 0xffff);
  EXPECT_EQ(out[0][10], 0x77);
  EXPECT_TRUE(std::equal(out[0].begin() + 28, out[0].end(), p.begin() + 28));

  // Without the flag a packet passes untouched.
  const std::vector<uint8_t> plain = frameOf(vnet(0, 0, 0, 0, 0), p);
  // The same splitter is used again, so start() must replace whatever the previous frame left
  // behind. The partial checksum must stay as it is this time.
  ASSERT_TRUE(splitter.start(plain));
  EXPECT_EQ(splitAll(splitter), std::vector<std::vector<uint8_t>>{p});
}

TEST(OffloadSplitter, RefusesWhatItCannotCutSoundly) {
  const std::vector<uint8_t> tcp = tcpPacket(3000, 0, 0x10);
  std::vector<uint8_t> udp = tcp;
  udp[9] = 17;
  std::vector<uint8_t> ipv6 = tcp;
  // Only the version changes to 6; the header length stays 5, so the refusal cannot come from the
  // length check.
  ipv6[0] = 0x65;
  std::vector<uint8_t> shortIhl = tcp;
  // A header length of 4 words is 16 bytes, less than the 20 an IPv4 header needs.
  shortIhl[0] = 0x44;
  std::vector<uint8_t> longTcpHeader = tcpPacket(0, 0, 0x10);
  longTcpHeader[32] = 0xf0;  // 60 bytes of TCP header in a 40-byte packet
  // The offload type and the packet are checked separately: the UDP and IPv6 offload rows carry a
  // valid IPv4 TCP packet and fail on the type alone. In the last row the checksum field would be
  // at 3038 + 16 = 3054, beyond the 3040 bytes of the packet.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"shorter than the header", std::vector<uint8_t>(kVnetHeaderSize - 1)},
      {"UDP offload", frameOf(vnet(1, 3, 1000, 20, 6), tcp)},
      {"IPv6 TCP offload", frameOf(vnet(1, 4, 1000, 40, 16), tcp)},
      {"zero segment size", frameOf(vnet(1, vnetHeader::kGsoTcp4, 0, 20, 16), tcp)},
      {"not TCP", frameOf(vnet(1, vnetHeader::kGsoTcp4, 1000, 20, 16), udp)},
      {"not IPv4", frameOf(vnet(1, vnetHeader::kGsoTcp4, 1000, 20, 16), ipv6)},
      {"IP header too short", frameOf(vnet(1, vnetHeader::kGsoTcp4, 1000, 20, 16), shortIhl)},
      {"TCP header past the end", frameOf(vnet(1, vnetHeader::kGsoTcp4, 1000, 20, 16), longTcpHeader)},
      {"checksum past the end", frameOf(vnet(1, 0, 0, 3038, 16), tcp)},
  };
  for (const Case& c : cases) {
    offloadSplitter splitter;
    EXPECT_FALSE(splitter.start(c.frame)) << c.name;
    std::vector<uint8_t> out(2048);
    // A refused frame must leave nothing to hand out, so a caller that goes on to next() gets no
    // packet.
    EXPECT_EQ(splitter.next(out), 0u) << c.name;
  }
}

TEST(OffloadSplitter, NeverCutsAPacketShort) {
  // A segment that does not fit the caller's buffer drops the rest of the
  // frame rather than handing over a truncated packet.
  const std::vector<uint8_t> large = frameOf(vnet(1, vnetHeader::kGsoTcp4, 1000, 20, 16), tcpPacket(3000, 0, 0x10));
  offloadSplitter splitter;
  ASSERT_TRUE(splitter.start(large));
  // One byte less than the 40 + 1000 a segment needs, so a wrong comparison at the limit would
  // show here.
  std::vector<uint8_t> small(1039);
  EXPECT_EQ(splitter.next(small), 0u);
  EXPECT_EQ(splitter.remaining(), 0u);
  const std::vector<uint8_t> whole = frameOf(vnet(0, 0, 0, 0, 0), tcpPacket(3000, 0, 0x10));
  ASSERT_TRUE(splitter.start(whole));
  // The same rule holds for a packet that needs no cutting: 3040 bytes do not fit into 1039, so
  // nothing is returned.
  EXPECT_EQ(splitter.next(small), 0u);
}

}  // namespace
}  // namespace korvane
