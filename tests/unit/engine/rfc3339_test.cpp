/*
 * Checks how formatRFC3339Nano turns a time and a zone offset into text: trailing zeros of the
 * fraction are dropped, a zero offset becomes Z, and any other offset moves the clock and, if
 * needed, the date.
 */
#include "engine/rfc3339.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono;

TEST(RFC3339NanoTest, FractionAndZone) {
  // 2026-03-01T14:05:09Z
  const system_clock::time_point base{seconds(1772373909)};
  const struct {
    nanoseconds fraction;
    // Seconds east of UTC: -(3 * 3600 + 30 * 60) is -12600, which moves 14:05:09 back to 10:35:09.
    int offset;
    const char* want;
  } cases[] = {
      {nanoseconds(0), 0, "2026-03-01T14:05:09Z"},
      {nanoseconds(123'400'000), 0, "2026-03-01T14:05:09.1234Z"},
      {nanoseconds(1), 0, "2026-03-01T14:05:09.000000001Z"},
      {nanoseconds(500'000'000), 7 * 3600, "2026-03-01T21:05:09.5+07:00"},
      {nanoseconds(0), -(3 * 3600 + 30 * 60), "2026-03-01T10:35:09-03:30"},
      {nanoseconds(0), 10 * 3600, "2026-03-02T00:05:09+10:00"},  // the date moves too
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(formatRFC3339Nano(base + duration_cast<system_clock::duration>(row.fraction),
                                row.offset),
              row.want);
  }
}

}  // namespace
}  // namespace korvane
