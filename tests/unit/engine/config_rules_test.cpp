/*
 * Checks the two functions that apply rules to settings, using tables of inputs and no files.
 * parseFEC turns text such as "8:2" into a pair of numbers, and validateConfig returns either an
 * adjusted copy of a Config or the error for the first rule it breaks.
 */
#include "engine/config_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace korvane {
namespace {

// There are three outcomes. A pair within the limits is returned as it is; a readable pair outside
// them, such as "17:1", gives 0 and 0, like "off"; text without two readable numbers, such as
// "10:", falls back to 10 and 1. Anything after the second number is ignored, so "8:2junk" gives 8
// and 2.
TEST(ParseFECTest, Grammar) {
  const struct {
    std::string text;
    int k;
    int p;
  } cases[] = {
      {"", 0, 0},          {"off", 0, 0},          {"0:0", 0, 0},        {"10:1", 10, 1},
      {"8:2", 8, 2},       {"16:2", 16, 2},        {"2:1", 2, 1},        {"4:3", 0, 0},
      {"1:1", 0, 0},       {"17:1", 0, 0},         {"10:0", 0, 0},       {"-4:1", 0, 0},
      {"abc", 10, 1},      {"OFF", 10, 1},         {"10", 10, 1},        {"10:", 10, 1},
      {":1", 10, 1},       {"10 :1", 10, 1},       {" 8: 2", 8, 2},      {"+8:2", 8, 2},
      {"8:2junk", 8, 2},   {"8:2:9", 8, 2},        {"99999999999999999999:1", 10, 1},
      {"\n8:2", 10, 1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseFEC(row.text), std::make_pair(row.k, row.p));
  }
}

Config validBase() {
  Config c;
  c.MTU = 1280;
  return c;
}

// The order is MTU, port, slot, FEC. Rows with two faults pin it down, since only the first error
// is returned.
TEST(ValidateConfigTest, ChecksInOrder) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"MTU 1472 and port 65535", [](Config& c) { c.MTU = 1472; c.Port = 65535; }, ""},
      {"MTU 1200, port 1, slots 2 and 32", [](Config& c) { c.MTU = 1200; c.Port = 1; c.Slot = 32; },
       ""},
      {"MTU 1473", [](Config& c) { c.MTU = 1473; }, kErrMTURange},
      {"MTU 1199", [](Config& c) { c.MTU = 1199; }, kErrMTURange},
      {"MTU 1100 and port 0: MTU first", [](Config& c) { c.MTU = 1100; c.Port = 0; },
       kErrMTURange},
      {"port 0 and slot 1: port first", [](Config& c) { c.Port = 0; c.Slot = 1; }, kErrPortRange},
      {"port 65536", [](Config& c) { c.Port = 65536; }, kErrPortRange},
      {"slot 33 and bad FEC: slot first", [](Config& c) { c.Slot = 33; c.FEC = "0:0"; },
       kErrSlotRange},
      {"FEC 0:0", [](Config& c) { c.FEC = "0:0"; }, kErrFEC},
      {"FEC 4:3", [](Config& c) { c.FEC = "4:3"; }, kErrFEC},
      {"FEC empty", [](Config& c) { c.FEC = ""; }, kErrFEC},
      {"FEC off", [](Config& c) { c.FEC = "off"; }, ""},
      {"FEC without numbers means 10:1", [](Config& c) { c.FEC = "abc"; }, ""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Config c = validBase();
    row.change(c);
    auto got = validateConfig(c);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // For these rows accepting also means changing nothing.
      EXPECT_EQ(*got, c);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.error);
    }
  }
}

TEST(ValidateConfigTest, Normalises) {
  Config c = validBase();
  c.Strategy = "Latency";
  c.Mode = "proxy";
  c.ProxyDirect = false;
  c.Paths.emplace();
  // Ten links with IDs 1 to 10 go in and the first eight are kept, so the last ID is 8.
  for (int i = 1; i <= 10; ++i) {
    PathConfig link;
    link.ID = i;
    c.Paths->push_back(link);
  }
  auto got = validateConfig(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Strategy, "auto");
  EXPECT_TRUE(got->ProxyDirect);
  ASSERT_EQ(got->Paths->size(), 8u);
  EXPECT_EQ(got->Paths->back().ID, 8);

  // Outside proxy mode a false ProxyDirect is kept as sent.
  c.Mode = "bond";
  // c still holds a false ProxyDirect, because the first call changed only the copy it returned.
  got = validateConfig(c);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ProxyDirect);
}

}  // namespace
}  // namespace korvane
