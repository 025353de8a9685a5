// Runs the built client as a process for the paths that end before any
// network or configuration is touched.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "testing/build_dir.h"

namespace korvane {
namespace {

// Each test hands one argument string to a shell that runs the client from the build folder, then
// checks the exit code and merged output returned in this struct. An exit code of -1 means the
// pipe could not be opened or the command did not end by a normal exit, so it cannot be mistaken
// for the 0 or 2 the tests expect.
struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

RunResult runClient(const std::string& args) {
  std::string command = testing::buildDir() + "/src/korvane " + args + " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  // The output is read to its end first, so a client that writes more than the pipe holds is not
  // left blocked while pclose waits for it.
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST(ClientProcessTest, VersionWinsOverEveryOtherMode) {
  RunResult r = runClient("-version -selftest -probe");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "KorVane Cloud 3.2.0 (protocol v2, linux/amd64)\n");
}

TEST(ClientProcessTest, HelpExitsZeroAndBadFlagsExitTwo) {
  RunResult help = runClient("-help");
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("show version"), std::string::npos);

  RunResult unknown = runClient("-bogus");
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.output.find("flag provided but not defined: -bogus"), std::string::npos);
  EXPECT_NE(unknown.output.find("local dashboard port"), std::string::npos);

  RunResult badValue = runClient("-ui-port seven");
  EXPECT_EQ(badValue.exitCode, 2);
}

}  // namespace
}  // namespace korvane
