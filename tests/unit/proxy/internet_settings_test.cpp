/*
 * Pins the exact bytes and value lists that the Windows proxy settings code produces, by comparing
 * what its encoding, planning and error helpers return.
 */
#include "proxy/windows/internet_settings.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(InternetSettings, StringsAreUtf16LittleEndianWithTheirTerminator) {
  struct row {
    const char* name;
    std::string text;
    std::vector<uint8_t> want;
  };
  // A character above U+FFFF takes two units: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
  // give 0xD83D and lower ten 0xDE00, each stored low byte first.
  const std::vector<row> rows = {
      {"empty", "", {0, 0}},
      {"ascii", "1:", {'1', 0, ':', 0, 0, 0}},
      {"two-byte", "\xc3\xa9", {0xe9, 0, 0, 0}},
      {"three-byte", "\xe2\x82\xac", {0xac, 0x20, 0, 0}},
      {"outside the BMP becomes a surrogate pair", "\xf0\x9f\x98\x80", {0x3d, 0xd8, 0x00, 0xde, 0, 0}},
      {"a broken sequence becomes U+FFFD", "\xc3", {0xfd, 0xff, 0, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(regStringData(r.text), r.want);
  }
  EXPECT_EQ(regDwordData(1), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(regDwordData(0x01020304), (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST(InternetSettings, SwitchingOnWritesThreeValuesAndOffOnlyTheEnableFlag) {
  auto on = internetSettingsWrites("127.0.0.1:7789", true);
  ASSERT_TRUE(on);
  ASSERT_EQ(on->size(), 3u);
  EXPECT_EQ((*on)[0], (registryWrite{"ProxyServer", kRegSz, regStringData("127.0.0.1:7789")}));
  EXPECT_EQ((*on)[1].valueName, "ProxyOverride");
  EXPECT_EQ((*on)[1].data, regStringData("<local>;127.*;10.*;192.168.*;172.16.*;172.17.*;172.18.*"));
  EXPECT_EQ((*on)[2], (registryWrite{"ProxyEnable", kRegDword, {1, 0, 0, 0}}));

  // Off plans no write to ProxyServer or ProxyOverride, so an address given here shows up nowhere
  // in the result.
  auto off = internetSettingsWrites("127.0.0.1:7789", false);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (std::vector<registryWrite>{{"ProxyEnable", kRegDword, {0, 0, 0, 0}}}));

  // Without an address there is nothing to point apps at, so the call yields an error in place of
  // a partial list.
  auto empty = internetSettingsWrites("", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "proxy address is empty");
  EXPECT_EQ(regCreateKeyError(5).text(), "RegCreateKeyEx failed (code 5)");
  EXPECT_EQ(regSetValueError("ProxyEnable", 2).text(), "RegSetValueEx(ProxyEnable) failed (code 2)");
}

}  // namespace
}  // namespace korvane
