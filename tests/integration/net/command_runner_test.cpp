#include "net/command_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(CommandRunner, CapturesOutputOfBothStreamsWithoutAShell) {
  auto& runner = systemCommandRunner();
  auto out = runner.run("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "out\nerr\n");

  // Arguments reach the program as they are: nothing expands them.
  auto literal = runner.run("echo", {"$HOME", "a b", ";", "`id`"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, "$HOME a b ; `id`\n");

  CommandOptions stdoutOnly;
  stdoutOnly.captureStderr = false;
  auto onlyOut = runner.run("sh", {"-c", "echo out; echo err >&2"}, stdoutOnly);
  ASSERT_TRUE(onlyOut);
  EXPECT_EQ(*onlyOut, "out\n");
}

TEST(CommandRunner, FailuresCarryProgramArgumentsReasonAndOutput) {
  auto& runner = systemCommandRunner();
  auto failed = runner.run("sh", {"-c", "echo 'bad thing'; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "sh [-c echo 'bad thing'; exit 3]: exit status 3 (bad thing\n)");

  auto signalled = runner.run("sh", {"-c", "kill -TERM $$"});
  ASSERT_FALSE(signalled);
  EXPECT_EQ(signalled.error().text(), "sh [-c kill -TERM $$]: signal: terminated ()");

  auto missing = runner.run("korvane-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "korvane-no-such-program [x]: exec: \"korvane-no-such-program\": executable file not found in $PATH ()");
}

TEST(CommandRunner, DeadlineKillsTheChild) {
  CommandOptions quick;
  quick.deadline = 300ms;
  auto start = steadyNow();
  auto slow = systemCommandRunner().run("sh", {"-c", "echo started; exec sleep 30"}, quick);
  auto took = steadyNow() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "sh [-c echo started; exec sleep 30]: signal: killed (started\n)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace korvane
