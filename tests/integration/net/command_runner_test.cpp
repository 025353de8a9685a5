/*
 * Runs real child processes through the system command runner and compares its results with exact
 * text. A successful run gives the captured output; a failed one gives an error text put together
 * from the program, its arguments in brackets, the reason and the kept output in parentheses.
 * CommandOptions, where a test passes it, changes which streams are kept, how many bytes, or how
 * long the child may run. The tests share no state of their own, so their order does not matter.
 */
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
  // The child wrote nothing, so the parentheses stay, but empty.
  EXPECT_EQ(signalled.error().text(), "sh [-c kill -TERM $$]: signal: terminated ()");

  auto missing = runner.run("korvane-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "korvane-no-such-program [x]: exec: \"korvane-no-such-program\": executable file not found in $PATH ()");
}

// A child that writes without end is neither kept whole in memory nor
// blocked: its output is cut at the limit and it runs to its end.
TEST(CommandRunner, KeptOutputIsBounded) {
  auto& runner = systemCommandRunner();
  auto big = runner.run("head", {"-c", "5000000", "/dev/zero"});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->size(), kCommandOutputLimit + kOutputCutMark.size());
  EXPECT_TRUE(big->ends_with(kOutputCutMark));

  CommandOptions small;
  small.outputLimit = 4;
  auto failed = runner.run("sh", {"-c", "echo 0123456789; exit 3"}, small);
  ASSERT_FALSE(failed);
  // echo writes 11 bytes; the limit keeps 0123 and the mark follows.
  EXPECT_EQ(failed.error().text(), "sh [-c echo 0123456789; exit 3]: exit status 3 (0123" + std::string(kOutputCutMark) + ")");

  // abc and its newline are exactly 4 bytes: output that just fits gets no mark.
  auto fits = runner.run("echo", {"abc"}, small);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, "abc\n");
}

TEST(CommandRunner, DeadlineKillsTheChild) {
  CommandOptions quick;
  quick.deadline = 300ms;
  auto start = steadyNow();
  // exec puts sleep in the shell's own process, so the kill reaches it; as a separate process it
  // could live on and hold the output pipe open.
  auto slow = systemCommandRunner().run("sh", {"-c", "echo started; exec sleep 30"}, quick);
  auto took = steadyNow() - start;
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "sh [-c echo started; exec sleep 30]: signal: killed (started\n)");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s);  // the child's own sleep (30 s) did not run out
}

}  // namespace
}  // namespace korvane
