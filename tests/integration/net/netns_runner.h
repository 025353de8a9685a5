// Runs one test's body inside a network namespace of its own: the test, run
// normally, creates the namespace, lays out its links, and runs this same
// binary inside it with `ip netns exec` (which also gives it that namespace's
// /sys), filtered to itself; the namespace is deleted afterwards whatever
// happened. Needs root; the outer test skips otherwise.
//
//   TEST(Suite, Name) {
//     if (!insideNetns()) return runInNetns({"ip link add ..."});
//     ... the body, now inside the namespace ...
//   }
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/strings.h"
#include "net/command_runner.h"

namespace korvane::testing {

inline constexpr const char* kNetnsChildVariable = "KORVANE_TEST_IN_NETNS";

inline bool insideNetns() { return ::getenv(kNetnsChildVariable) != nullptr; }

class ScopedNetns {
 public:
  ScopedNetns() {
    static std::atomic<int> counter{0};
    name_ = "kvt-h6a-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  }
  // Ends every process still in the namespace (a test that ran out of time
  // may leave a relay holding a tunnel device), then deletes it.
  ~ScopedNetns() {
    if (!made_) return;
    if (auto pids = systemCommandRunner().run("ip", {"netns", "pids", name_})) {
      for (const std::string& pid : splitString(trimSpace(*pids), '\n')) {
        if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
      }
    }
    [[maybe_unused]] auto deleted = systemCommandRunner().run("ip", {"netns", "del", name_});
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  Result<void> create() {
    auto made = systemCommandRunner().run("ip", {"netns", "add", name_});
    if (!made) return fail(made.error());
    made_ = true;
    return {};
  }
  // Runs a command inside the namespace.
  Result<std::string> exec(const std::vector<std::string>& command, std::chrono::milliseconds deadline = kCommandDeadline) {
    std::vector<std::string> args = {"netns", "exec", name_};
    args.insert(args.end(), command.begin(), command.end());
    CommandOptions options;
    options.deadline = deadline;
    return systemCommandRunner().run("ip", args, options);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

// Why namespace tests cannot run here, or "" when they can.
inline std::string netnsUnavailableReason() {
  if (::geteuid() != 0) return "needs root to create network namespaces";
  if (!std::filesystem::exists("/dev/net/tun")) return "needs /dev/net/tun";
  return "";
}

// The outer half: makes the namespace, runs `setup` (each a command line split
// at spaces) inside it, IPv6 off so that no stray packets appear, then runs the
// current test inside it and expects it to pass.
inline void runInNetns(const std::vector<std::string>& setup) {
  if (auto reason = netnsUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  ScopedNetns netns;
  if (auto made = netns.create(); !made) GTEST_SKIP() << "cannot create a network namespace: " << made.error().text();
  std::vector<std::string> all = {"sysctl -q -w net.ipv6.conf.all.disable_ipv6=1",
                                  "sysctl -q -w net.ipv6.conf.default.disable_ipv6=1", "ip link set lo up"};
  all.insert(all.end(), setup.begin(), setup.end());
  for (const auto& line : all) {
    auto done = netns.exec(splitString(line, ' '));
    ASSERT_TRUE(done) << done.error().text();
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto ran = netns.exec({"env", std::string(kNetnsChildVariable) + "=1", self, filter}, std::chrono::seconds(60));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_NE(ran->find("[  PASSED  ] 1 test"), std::string::npos) << *ran;
}

}  // namespace korvane::testing
