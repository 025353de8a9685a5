/*
 * Exercises a one-shot signal: the first close wins, and from then on waits return at once. The
 * cases with several tasks join them through their handles before reading the counters, so the
 * counts are final.
 */
#include "common/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "common/task.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, ClosesExactlyOnce) {
  Signal s;
  EXPECT_FALSE(s.isClosed());
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.close());
  EXPECT_TRUE(s.isClosed());
}

TEST(SignalTest, WaitForTimesOutWhileOpenAndReturnsAtOnceWhenClosed) {
  Signal s;
  EXPECT_FALSE(s.waitFor(20ms));
  s.close();
  // A zero timeout still reports true, so the closed state counts even when there is no time to
  // wait.
  EXPECT_TRUE(s.waitFor(0ms));
  s.wait();  // must not block
}

TEST(SignalTest, WakesEveryWaiter) {
  Signal s;
  std::atomic<int> woken{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(safeGo("waiter", [&] {
      s.wait();
      woken.fetch_add(1);
    }));
  }
  // Closed only once every waiter is blocked, so the wake-up path runs.
  ASSERT_TRUE(testing::waitUntil([&] { return s.waiting() == 4; }));
  EXPECT_EQ(woken.load(), 0);
  s.close();
  for (auto& t : tasks) ASSERT_TRUE(t.waitFor(5s));
  EXPECT_EQ(woken.load(), 4);
  EXPECT_EQ(s.waiting(), 0);
}

TEST(SignalTest, ConcurrentClosersAgreeOnOneWinner) {
  Signal s;
  std::atomic<int> winners{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    // Each task adds 1 only if its own close() was the one that took effect, so the sum counts
    // winners.
    tasks.push_back(safeGo("closer", [&] { winners += s.close() ? 1 : 0; }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.waitFor(5s));
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace korvane
