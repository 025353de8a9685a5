/*
 * Pins the exact results of the byte-order, string and UDP address helpers on small literal
 * inputs. The cases share no data and can run in any order. The weight lies on the edges, such as
 * empty pieces, rounding ties, overflow and malformed addresses, where a changed rule would still
 * compile.
 */
#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "common/datagram_socket.h"
#include "common/strings.h"

namespace korvane {
namespace {

TEST(ByteOrderTest, BigEndianRoundTrip) {
  uint8_t buf[8];
  putU64(buf, 0x0102030405060708ULL);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[7], 8);
  EXPECT_EQ(getU64(buf), 0x0102030405060708ULL);
  putU32(buf, 0xdeadbeef);
  EXPECT_EQ(getU32(buf), 0xdeadbeefU);
  // Reads only the first two of the four bytes just written; big-endian order puts the high half
  // there.
  EXPECT_EQ(getU16(buf), 0xdeadU);
  // 47823 is 0xBACF, so its top bit is set and a signed 16-bit path would bring it back negative.
  putU16(buf, 47823);
  EXPECT_EQ(getU16(buf), 47823);
}

TEST(StringsTest, SplitKeepsEmptyPiecesLikeTheReferenceSplit) {
  EXPECT_EQ(splitString("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(splitString(" ,10.0.0.2", ','), (std::vector<std::string>{" ", "10.0.0.2"}));
  // Three separators give four pieces, so a trailing comma adds an empty last one.
  EXPECT_EQ(splitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
}

TEST(StringsTest, Helpers) {
  EXPECT_EQ(trimSpace("\t 3.2.0 \r\n"), "3.2.0");
  EXPECT_TRUE(equalFoldAscii("Auto_Connect", "auto_connect"));
  EXPECT_FALSE(equalFoldAscii("auto", "autos"));
  EXPECT_EQ(goList({"-auto", "-mode", "proxy"}), "[-auto -mode proxy]");
  EXPECT_EQ(goList({}), "[]");
  EXPECT_EQ(formatFixed1(2.25), "2.2");  // round half to even, like the reference formatting
  EXPECT_EQ(formatFixed1(0.06), "0.1");
}

TEST(StringsTest, ParseInt64) {
  struct Row {
    const char* text;
    bool ok;
    long long value;
  } rows[] = {{"47824", true, 47824}, {"-3", true, -3}, {"+7", true, 7}, {"", false, 0},
              {"12a", false, 0},      {"+-1", false, 0}, {"99999999999999999999", false, 0}};
  // A refused text is checked only for the refusal, not for what is left in v. The twenty nines
  // exceed the 64-bit maximum of about 9.2e18 and must fail rather than wrap or clamp.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    long long v = 0;
    EXPECT_EQ(parseInt64(row.text, v), row.ok);
    if (row.ok) {
      EXPECT_EQ(v, row.value);
    }
  }
}

TEST(UdpAddressTest, ParseAndPrint) {
  auto a = UdpAddress::parse("192.168.1.9:47823");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->toString(), "192.168.1.9:47823");
  // Each text breaks the form in its own way: a missing octet, no port, an octet over 255, a
  // leading zero, a port one above 65535, letters, a fifth octet, an empty port.
  for (const char* bad : {"1.2.3:5", "1.2.3.4", "1.2.3.256:1", "01.2.3.4:1", "1.2.3.4:65536", "a.b.c.d:1",
                          "1.2.3.4.5:1", "1.2.3.4:"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(UdpAddress::parse(bad));
  }
}

}  // namespace
}  // namespace korvane
