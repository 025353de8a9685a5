// The entry task's guard: a failure after start-up reaches the orderly end
// that the entry task set, instead of returning through main.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/task.h"

namespace korvane {
namespace {

TEST(MainGuardTest, FailureRunsTheOrderlyEndAndANormalReturnDoesNot) {
  int ends = 0;
  setMainFailureEnd([&] { ++ends; });
  EXPECT_EQ(runMainGuarded([] { return 7; }), 7);
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(runMainGuarded([]() -> int { throw std::runtime_error("boom"); }), 0);
  EXPECT_EQ(ends, 1);

  setMainFailureEnd({});
  EXPECT_EQ(runMainGuarded([]() -> int { throw std::runtime_error("early"); }), 0);
  EXPECT_EQ(ends, 1);  // before any task exists there is nothing to stop
}

}  // namespace
}  // namespace korvane
