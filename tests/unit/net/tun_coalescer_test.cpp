/*
 * Checks that consecutive TCP segments of one flow are joined into one large frame, and that
 * segments which do not belong together stay separate and in order. The tests build IPv4 TCP
 * segments byte by byte, add them to a segmentCoalescer and collect what it hands to the sink.
 * Joined frames are then cut up with offloadSplitter, and the result must equal the input byte for
 * byte. That makes the two classes check each other: IDs, sequence numbers, flags and checksums
 * must all survive the round trip.
 */
#include "net/tun_coalescer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/byte_order.h"

namespace korvane {
namespace {

using bytes = std::vector<uint8_t>;

// What the sink saw: each frame's header and packet.
struct written {
  bytes header;
  bytes packet;
};

// The sink keeps a pointer to its recorder, so the recorder must outlive it and stay in place.
// Spans do not own their bytes, so both parts are copied for the checks made after the call.
struct recorder {
  std::vector<written> frames;
  segmentCoalescer::sink sink() {
    return [this](std::span<const uint8_t> h, std::span<const uint8_t> p) {
      frames.push_back({bytes(h.begin(), h.end()), bytes(p.begin(), p.end())});
    };
  }
};

// The tests use designated initializers, which must follow the order of the fields here.
// Reordering the fields breaks the calls that name several of them.
struct segmentSpec {
  uint32_t sequence = 1000;
  size_t payload = 1000;
  uint8_t flags = 0x10;  // ACK
  uint16_t id = 1;
  uint16_t srcPort = 40000;
  // Must be a multiple of 4, because the TCP header length is stored in 32-bit words: 20 + 12
  // bytes are 8 words, written as 0x80.
  size_t options = 12;
  uint8_t optionFill = 1;
  bool dontFragment = true;
};

// Expects a 20-byte IP header, which puts the TCP checksum at 20 + 16 = 36. Each field is zeroed
// first because it lies inside the range being summed. Call this again after changing a header,
// unless a wrong checksum is the point.
void setChecksums(bytes& p) {
  putU16(&p[10], 0);
  putU16(&p[10], static_cast<uint16_t>(~foldChecksum(onesComplementAdd(0, {p.data(), 20}))));
  putU16(&p[36], 0);
  // TCP also covers a pseudo-header that is not in the packet as such: the two addresses, the
  // protocol number 6 and the TCP length.
  uint64_t sum = onesComplementAdd(0, {p.data() + 12, 8}) + 6 + (p.size() - 20);
  putU16(&p[36], static_cast<uint16_t>(~foldChecksum(onesComplementAdd(sum, {p.data() + 20, p.size() - 20}))));
}

bytes segment(const segmentSpec& s) {
  const size_t tcpLength = 20 + s.options;
  bytes p(20 + tcpLength + s.payload);
  p[0] = 0x45;
  putU16(&p[2], static_cast<uint16_t>(p.size()));
  putU16(&p[4], s.id);
  p[6] = s.dontFragment ? 0x40 : 0;
  p[8] = 64;
  p[9] = 6;
  const uint8_t addresses[8] = {10, 77, 0, 2, 192, 0, 2, 9};
  std::memcpy(&p[12], addresses, sizeof addresses);
  putU16(&p[20], s.srcPort);
  putU16(&p[22], 5201);
  putU32(&p[24], s.sequence);
  putU32(&p[28], 77);
  p[32] = static_cast<uint8_t>((tcpLength / 4) << 4);
  p[33] = s.flags;
  putU16(&p[34], 512);
  for (size_t i = 0; i < s.options; ++i) p[40 + i] = s.optionFill;
  // Each payload byte is the low byte of its own sequence number: sequence 1000 starts with 232
  // and 2000 with 208. Joined segments therefore carry one continuous pattern, and a misplaced one
  // shows up.
  for (size_t i = 0; i < s.payload; ++i) p[20 + tcpLength + i] = static_cast<uint8_t>(s.sequence + i);
  setChecksums(p);
  return p;
}

// A run of `count` full segments of one flow, IDs and sequence numbers counting up.
std::vector<bytes> run(size_t count, size_t payload = 1000, uint32_t sequence = 1000, uint16_t id = 1) {
  std::vector<bytes> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(segment({.sequence = sequence + static_cast<uint32_t>(i * payload), .payload = payload,
                           .id = static_cast<uint16_t>(id + i)}));
  }
  return out;
}

// Cuts a written frame again the way the kernel would for a forwarded packet.
std::vector<bytes> cutAgain(const written& w) {
  bytes frame = w.header;
  frame.insert(frame.end(), w.packet.begin(), w.packet.end());
  offloadSplitter splitter;
  // EXPECT is used because ASSERT cannot return from a function with a result. After a refusal
  // next() gives 0, so the result stays empty and the caller's comparison fails.
  EXPECT_TRUE(splitter.start(frame));
  std::vector<bytes> out;
  bytes buffer(2048);
  while (size_t n = splitter.next(buffer)) out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
  return out;
}

TEST(SegmentCoalescer, JoinsARunThatCutsBackIntoTheSameSegments) {
  std::vector<bytes> in = run(5);
  // Continues the run exactly: five segments of 1000 bytes starting at 1000 end before 6000, and
  // the ID follows 5.
  in.push_back(segment({.sequence = 6000, .payload = 300, .flags = 0x18, .id = 6}));  // short, with PSH
  recorder out;
  segmentCoalescer c;
  for (const bytes& p : in) c.add(p, out.sink());
  // The short last segment ends the run at once, without a flush call.
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(c.pending(), 0u);
  const written& w = out.frames[0];
  const auto header = parseVnetHeader(w.header);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->gsoType, vnetHeader::kGsoTcp4);
  EXPECT_EQ(header->flags, vnetHeader::kNeedsChecksum);
  EXPECT_EQ(header->segmentSize, 1000);
  EXPECT_EQ(header->checksumStart, 20);
  EXPECT_EQ(header->checksumOffset, 16);
  // One set of headers, 20 + 32 bytes, is followed by all the payload: 5 times 1000 plus 300.
  EXPECT_EQ(w.packet.size(), 52u + 5300u);
  EXPECT_EQ(getU16(&w.packet[2]), w.packet.size());
  // Summing a header together with its correct checksum gives 0xffff, so the new total length must
  // have been included in the checksum.
  EXPECT_EQ(foldChecksum(onesComplementAdd(0, {w.packet.data(), 20})), 0xffff);
  EXPECT_EQ(cutAgain(w), in);
}

TEST(SegmentCoalescer, HoldsARunUntilFlushedAndPassesSingletonsUntouched) {
  recorder out;
  segmentCoalescer c;
  const std::vector<bytes> in = run(3);
  for (const bytes& p : in) c.add(p, out.sink());
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(c.pending(), 3u);
  c.flush(out.sink());
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(cutAgain(out.frames[0]), in);
  c.flush(out.sink());
  EXPECT_EQ(out.frames.size(), 1u) << "a second flush writes nothing";

  // One segment alone goes out exactly as it came, with an empty header.
  const bytes alone = segment({});
  c.add(alone, out.sink());
  c.flush(out.sink());
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[1].packet, alone);
  EXPECT_EQ(out.frames[1].header, bytes(kVnetHeaderSize, 0));
}

TEST(SegmentCoalescer, KeepsApartWhatCannotJoinAndKeepsTheOrder) {
  // Covers sequence numbers 1000 to 1999 with ID 1, so a segment that joins it needs sequence 2000
  // and ID 2. The rows below start from that and spoil it.
  const bytes first = segment({.sequence = 1000, .id = 1});
  bytes badChecksum = segment({.sequence = 2000, .id = 2});
  // Byte 60 lies in the payload, which starts at 52. The checksum is deliberately not renewed.
  badChecksum[60] ^= 1;
  bytes badIpChecksum = segment({.sequence = 2000, .id = 2});
  badIpChecksum[11] ^= 1;
  bytes fragment = segment({.sequence = 2000, .id = 2});
  fragment[6] = 0x20;  // more fragments
  // The checksums are renewed so that the fragment bit, not a bad checksum, is what keeps this
  // segment apart. The ECN case does the same.
  setChecksums(fragment);
  bytes ecnMarked = segment({.sequence = 2000, .id = 2});
  ecnMarked[1] = 0x03;
  setChecksums(ecnMarked);
  struct Case {
    const char* name;
    bytes second;
  } cases[] = {
      {"another flow", segment({.sequence = 2000, .id = 2, .srcPort = 40001})},
      {"a gap in the sequence", segment({.sequence = 2001, .id = 2})},
      {"a longer segment", segment({.sequence = 2000, .payload = 1001, .id = 2})},
      {"other options", segment({.sequence = 2000, .id = 2, .optionFill = 0})},
      {"a FIN", segment({.sequence = 2000, .flags = 0x11, .id = 2})},
      {"a SYN", segment({.sequence = 2000, .flags = 0x02, .id = 2})},
      {"a bad checksum", badChecksum},
      {"a bad IP header checksum", badIpChecksum},
      {"a fragment", fragment},
      {"an ECN mark", ecnMarked},
      {"an ID out of line", segment({.sequence = 2000, .id = 7})},
      {"the same ID (cutting again would number it)", segment({.sequence = 2000, .id = 1})},
      {"another DF bit", segment({.sequence = 2000, .id = 2, .dontFragment = false})},
      {"no payload", segment({.sequence = 2000, .payload = 0, .id = 2})},
      {"not IPv4 TCP", bytes{0x60, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    recorder out;
    segmentCoalescer coalescer;
    coalescer.add(first, out.sink());
    coalescer.add(c.second, out.sink());
    coalescer.flush(out.sink());
    ASSERT_GE(out.frames.size(), 2u) << c.name;
    // The held segment has to go out before the one that cannot join it, or the flow would be
    // reordered.
    EXPECT_EQ(out.frames[0].packet, first) << c.name;
    EXPECT_EQ(out.frames[1].packet, c.second) << c.name;
    for (const written& w : out.frames) EXPECT_EQ(w.header, bytes(kVnetHeaderSize, 0)) << c.name;
  }
}

TEST(SegmentCoalescer, StopsAtTheLargestPacket) {
  recorder out;
  segmentCoalescer c;
  const std::vector<bytes> in = run(100, 1400);
  for (const bytes& p : in) c.add(p, out.sink());
  c.flush(out.sink());
  std::vector<bytes> back;
  for (const written& w : out.frames) {
    EXPECT_LE(w.packet.size(), 65535u);
    for (bytes& p : cutAgain(w)) back.push_back(std::move(p));
  }
  EXPECT_EQ(back, in);
  // The IPv4 total length has 16 bits. 46 segments need 52 + 64400 = 64452 bytes, and a 47th would
  // pass 65535, so 100 segments split into 46, 46 and 8.
  EXPECT_GE(out.frames.size(), 3u);  // 46 segments of 1400 bytes fill one packet
}

}  // namespace
}  // namespace korvane
