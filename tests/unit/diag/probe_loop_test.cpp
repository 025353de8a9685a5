#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/byte_order.h"
#include "diag/diag_links.h"
#include "diag/probe.h"

namespace korvane {
namespace {

template <typename Fn>
std::string captured(Fn body) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return {};
  body(file);
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  std::fclose(file);
  return out;
}

// Packet 206 from slot 5, written out from the wire format: 17 x 206 = 3502,
// 2 past a multiple of 700, so 62 bytes; destination 93.184.216.206
// (206 < 251); source port 0x30B6 (1206 = 4 x 256 + 182); the payload starts
// with the number and then counts on from 206 + 4 = 0xD2.
TEST(LoopPacket, OnePacketByteForByte) {
  const std::vector<uint8_t> want{
      // IPv4: version 4, 20-byte header, total length 62, TTL 64, UDP, no checksum
      0x45, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00,
      10, 77, 0, 5,        // 10.77.0.5
      93, 184, 216, 206,   // 93.184.216.206
      // UDP: 0x30B6 -> 53, length and checksum left zero
      0x30, 0xB6, 0x00, 0x35, 0x00, 0x00, 0x00, 0x00,
      // payload: the packet number, then 0xD2 counting up
      0x00, 0x00, 0x00, 0xCE,
      0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0,
      0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF};
  std::vector<uint8_t> p{1, 2, 3};  // earlier contents are replaced
  buildLoopPacket(206, 5, p);
  EXPECT_EQ(p, want);
  EXPECT_EQ(loopPacketNumber(p), 206);
}

TEST(LoopPacket, LayoutFollowsThePacketNumber) {
  struct row {
    uint32_t k;
    size_t length;
    uint8_t dstLast;
    uint8_t srcPortLow;
    uint8_t firstPayload;  // the byte after the packet number
  };
  // Worked out by hand: length 60 + (17 k mod 700), destination k mod 251,
  // source port low byte k + 1000 mod 256, payload from k + 4 mod 256.
  const row rows[] = {
      {1, 77, 1, 0xE9, 5},
      {41, 757, 41, 17, 45},      // 697: the longest packet
      {42, 74, 42, 18, 46},       // 714 wraps to 14
      {251, 127, 0, 227, 255},    // destination wraps; payload wraps after one byte
      {100000, 460, 102, 136, 164},
  };
  std::vector<uint8_t> p;
  for (const row& r : rows) {
    SCOPED_TRACE(r.k);
    buildLoopPacket(r.k, 5, p);
    ASSERT_EQ(p.size(), r.length);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(getU16(p.data() + 2), r.length);
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(getU16(p.data() + 10), 0);
    EXPECT_EQ((std::vector<uint8_t>(p.begin() + 12, p.begin() + 20)),
              (std::vector<uint8_t>{10, 77, 0, 5, 93, 184, 216, r.dstLast}));
    EXPECT_EQ(p[20], 0x30);
    EXPECT_EQ(p[21], r.srcPortLow);
    EXPECT_EQ(getU16(p.data() + 22), 53);
    EXPECT_EQ(getU32(p.data() + 24), 0u);
    EXPECT_EQ(loopPacketNumber(p), r.k);
    EXPECT_EQ(p[32], r.firstPayload);
    for (size_t i = 33; i < p.size(); ++i) {
      ASSERT_EQ(p[i], static_cast<uint8_t>(p[i - 1] + 1)) << "payload byte " << i;
    }
  }
  EXPECT_EQ(loopPacketNumber(std::vector<uint8_t>(31, 0)), -1);
}

TEST(LoopPacket, MinimumToPass) {
  struct row {
    int64_t count, drop, want;
  };
  for (const row& r : {row{100, 10, 90}, row{100, 0, 100}, row{100, -3, 100}, row{7, 3, 5}, row{5, 1, 0},
                       row{2000, 10, 1800}}) {
    SCOPED_TRACE(testing::Message() << r.count << " / " << r.drop);
    EXPECT_EQ(loopMinimum(r.count, r.drop), r.want);
  }
}

TEST(DiagSetUp, UsageAndAddressErrors) {
  struct row {
    const char* name;
    bool probe;
    diagTarget target;
    int code;
    std::string output;  // the whole output, or its beginning when it ends in "..."
  };
  const std::string probeUsage =
      "usage: korvane -probe -server IP -psk KEY -paths IP1,IP2 [ -port 47823 -slot 2 ]\n";
  const std::string loopUsage = "usage: korvane -loop 200 -server IP -psk KEY -paths IP1,IP2\n";
  const row rows[] = {
      {"probe without server", true, {"", 47823, "secret", 2, "127.0.0.1"}, 2, probeUsage},
      {"probe without PSK", true, {"127.0.0.1", 47823, "", 2, "127.0.0.1"}, 2, probeUsage},
      {"loop without server", false, {"", 47823, "secret", 2, ""}, 2, loopUsage},
      {"probe without links", true, {"127.0.0.1", 47823, "secret", 2, " , ,"}, 2,
       "at least one adapter IP via -paths\n"},
      {"loop without links fails at the handshake", false, {"127.0.0.1", 47823, "secret", 2, ""}, 1,
       "HANDSHAKE FAILED: authentication failed\n"},
      {"bad server port", true, {"127.0.0.1", 70000, "secret", 2, "127.0.0.1"}, 1,
       "invalid server address: address 127.0.0.1:70000: invalid port\n"},
      {"probe with a bad adapter", true, {"127.0.0.1", 47823, "secret", 2, "127.0.0.1:9"}, 1,
       "invalid adapter IP: 127.0.0.1:9 lookup 127.0.0.1:9: ..."},
      {"loop with a bad adapter", false, {"127.0.0.1", 47823, "secret", 2, "127.0.0.1:9"}, 1,
       "invalid adapter IP: lookup 127.0.0.1:9: ..."},
      {"probe with a foreign adapter", true, {"127.0.0.1", 47823, "secret", 2, "192.0.2.77"}, 1,
       "cannot open link 192.0.2.77 listen udp 192.0.2.77:0: ..."},
      {"loop with a foreign adapter", false, {"127.0.0.1", 47823, "secret", 2, "192.0.2.77"}, 1,
       "cannot open link: listen udp 192.0.2.77:0: ..."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    int code = -1;
    const std::string out = captured([&](std::FILE* f) {
      code = r.probe ? runProbe(r.target, f) : runLoop(r.target, 10, 0, "10:1", f);
    });
    EXPECT_EQ(code, r.code);
    if (r.output.ends_with("...")) {
      EXPECT_TRUE(out.starts_with(r.output.substr(0, r.output.size() - 3))) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, r.output);
    }
  }
}

TEST(DiagSetUp, PathEntriesAreTrimmedAndBlanksSkipped) {
  EXPECT_EQ(diagPathEntries(" 10.0.0.5 , ,192.168.1.9,"), (std::vector<std::string>{"10.0.0.5", "192.168.1.9"}));
  EXPECT_TRUE(diagPathEntries("").empty());
}

}  // namespace
}  // namespace korvane
