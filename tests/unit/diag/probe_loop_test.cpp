#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

TEST(LoopPacket, LayoutFollowsThePacketNumber) {
  struct row {
    uint32_t k;
    size_t length;
    uint8_t dstLast;
    uint8_t srcPortLow;
  };
  const row rows[] = {{1, 77, 1, 0xE9}, {41, 757, 41, (41 + 1000) % 256}, {42, 74, 42, (42 + 1000) % 256},
                      {251, 60 + (17 * 251) % 700, 0, (251 + 1000) % 256},
                      {100000, 60 + (17 * 100000) % 700, 100000 % 251, (100000 + 1000) % 256}};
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
    for (size_t j = 4; j < p.size() - 28; ++j) {
      ASSERT_EQ(p[28 + j], static_cast<uint8_t>((r.k + j) % 256)) << "payload byte " << j;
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
