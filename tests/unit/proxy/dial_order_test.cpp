/*
 * Checks with plain values the order in which paths are tried for a new connection, and the
 * running average of their connect times.
 */
#include "proxy/dial_order.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(DialOrder, LeastBusyFirstRotatingAmongEqualsPinnedAppFirstLosersLast) {
  struct row {
    const char* name;
    std::vector<dialCandidate> paths;
    uint32_t cursor;
    int app;
    std::vector<size_t> want;
  };
  // A path is its active count plus an optional flag for a lost dial. For counts 2, 0, 0 and
  // cursor 2, rotation gives 2, 0, 1; sorting by load keeps equal entries in that order, so the
  // result is 2, 1, 0.
  const std::vector<row> rows = {
      {"equal counts rotate from cursor 0", {{0}, {0}, {0}}, 0, -1, {0, 1, 2}},
      {"equal counts rotate from cursor 1", {{0}, {0}, {0}}, 1, -1, {1, 2, 0}},
      {"cursor wraps modulo n", {{0}, {0}, {0}}, 5, -1, {2, 0, 1}},
      {"2, 0, 0 active with cursor 2", {{2}, {0}, {0}}, 2, -1, {2, 1, 0}},
      {"app pinned to the busiest path goes first", {{0}, {5}, {1}}, 0, 1, {1, 0, 2}},
      {"app index out of range is ignored", {{1}, {0}}, 0, 7, {1, 0}},
      {"a path that lost a dial sorts last though idle", {{0, true}, {3}, {1}}, 0, -1, {2, 1, 0}},
      {"losers among themselves by load", {{2, true}, {0, true}, {9}}, 0, -1, {2, 1, 0}},
      {"the user's pin beats a lost dial", {{0}, {0, true}}, 0, 1, {1, 0}},
      {"no paths", {}, 3, 0, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(candidateOrder(r.paths, r.cursor, r.app), r.want);
  }
}

TEST(DialOrder, ConnectTimeIsSmoothedWithAQuarterOfEachSample) {
  int64_t rtt = 0;
  rtt = smoothConnectTime(rtt, 8000);
  EXPECT_EQ(rtt, 8000);
  // (3 * 8000 + 4000) / 4 = 7000. A previous value of zero or less counts as no history, so the
  // sample is taken whole, and a sample of 0 is raised to 1.
  rtt = smoothConnectTime(rtt, 4000);
  EXPECT_EQ(rtt, 7000);
  EXPECT_EQ(smoothConnectTime(0, 0), 1);
  EXPECT_EQ(smoothConnectTime(-5, 10), 10);
  EXPECT_EQ(smoothConnectTime(4, 0), 3);  // (12 + 1) / 4
}

}  // namespace
}  // namespace korvane
