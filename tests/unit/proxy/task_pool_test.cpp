#include "proxy/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/signal.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(TaskPool, ReusesAnIdleTaskRunsBlockedJobsSideBySideAndLetsIdleTasksGo) {
  taskPool pool("test-pool", 200ms);
  std::atomic<int> ran{0};
  pool.run([&] { ran++; });
  ASSERT_TRUE(eventually([&] { return ran == 1; }));
  pool.run([&] { ran++; });
  ASSERT_TRUE(eventually([&] { return ran == 2; }));
  EXPECT_EQ(pool.tasks(), 1u);  // the second job ran on the first task

  // Jobs that block each get a task: none waits behind another.
  Signal release;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    pool.run([&] {
      started++;
      release.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return started == 3; }));
  EXPECT_EQ(pool.tasks(), 3u);
  release.close();

  // Idle tasks end after their wait.
  EXPECT_TRUE(eventually([&] { return pool.tasks() == 0; }));
  pool.run([&] { ran++; });
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
}

TEST(TaskPool, DestructionWaitsForRunningJobsAndDropsTheRest) {
  std::atomic<bool> finished{false};
  Signal inside;  // outlives the pool, whose task closes it
  {
    taskPool pool("test-pool", 10s);
    pool.run([&] {
      inside.close();
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
    inside.wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace korvane
