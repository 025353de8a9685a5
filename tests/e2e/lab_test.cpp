// The namespace lab itself: built with three differently shaped links, measured
// by its own check, changed live, and removed without a trace; and its routing:
// a socket bound to a link's address or pinned to its interface leaves over
// that link.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command_runner.h"
#include "lab_plan.h"
#include "netns.h"

namespace korvane::lab {
namespace {

using namespace std::chrono_literals;

std::string labBinary() {
  if (const char* path = std::getenv("KORVANE_LAB")) return path;
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / ".." / "tools" / "lab" / "korvane-lab").lexically_normal();
}

class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces";
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun for the link emulator";
    auto ip = runCommand({"ip", "netns", "list"});
    if (!ip || ip->exitCode != 0) GTEST_SKIP() << "needs iproute2 with network namespace support";
    binary_ = labBinary();
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_ << " is not built";
    id_ = "e" + std::to_string(getpid() % 1000000);
  }

  void TearDown() override {
    if (!id_.empty()) (void)runCommand({binary_, "down", "--id", id_}, 30s);
  }

  CommandOutput lab(std::vector<std::string> args, std::chrono::milliseconds deadline = 60s) {
    args.insert(args.begin(), binary_);
    bool hasId = false;
    for (const auto& a : args) hasId = hasId || a == "--id";
    if (!hasId) {
      args.insert(args.begin() + 2, "--id");
      args.insert(args.begin() + 3, id_);
    }
    auto out = runCommand(args, deadline);
    EXPECT_TRUE(out.has_value());
    return out.value_or(CommandOutput{});
  }

  nlohmann::json status() {
    auto out = lab({"status", "--json"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    return nlohmann::json::parse(out.out, nullptr, false);
  }

  // Everything a lab makes is gone: namespaces, the emulator, the state folder.
  void expectNothingLeft() {
    auto list = runCommand({"ip", "netns", "list"});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->out.find("kvlab-" + id_ + "-"), std::string::npos) << list->out;
    std::string needle = std::string("emulate\0--id\0", 13) + id_ + std::string(1, '\0');
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      EXPECT_EQ(text.str().find(needle), std::string::npos) << "emulator still running: " << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(kStateRoot) / id_));
  }

  std::string binary_;
  std::string id_;
};

TEST_F(LabTest, UpCheckLiveChangeAndDownLeavesNothing) {
  std::vector<std::string> up = {"up",       "--links", "3",        "--rate",  "40,20,10", "--delay",
                                 "5,15,30",  "--jitter", "0,2,0",   "--loss",  "0,1,3"};
  auto first = lab(up);
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  // A second up with the same layout is accepted and keeps the running lab.
  int pid = status().value("emulator_pid", 0);
  auto again = lab(up);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  auto s = status();
  EXPECT_EQ(s.value("emulator_pid", -1), pid);
  ASSERT_EQ(s["links"].size(), 3u);
  EXPECT_EQ(s["links"][1]["rate"], 20.0);
  EXPECT_EQ(s["links"][2]["loss"], 3.0);
  EXPECT_EQ(s["relay"], "10.200.0.2");

  auto check = lab({"check"}, 90s);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("check: PASS"), std::string::npos) << check.out;
  std::cout << check.out;

  // Live change: the emulator takes the new settings and the link measures to them.
  auto set = lab({"set", "1", "rate=5", "delay=40", "loss=2"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  s = status();
  EXPECT_EQ(s["links"][0]["rate"], 5.0);
  EXPECT_EQ(s["links"][0]["delay"], 40.0);
  EXPECT_EQ(s["links"][1]["delay"], 15.0);  // the others are untouched
  auto recheck = lab({"check", "--link", "1"}, 60s);
  EXPECT_EQ(recheck.exitCode, 0) << recheck.out << recheck.err;
  EXPECT_NE(recheck.out.find("rate=5 delay=40"), std::string::npos) << recheck.out;
  std::cout << recheck.out;

  // Bad changes are refused and change nothing.
  EXPECT_NE(lab({"set", "4", "rate=1"}).exitCode, 0);
  EXPECT_NE(lab({"set", "2", "loss=101"}).exitCode, 0);
  EXPECT_EQ(status()["links"][1]["loss"], 1.0);

  // A process left running in a namespace does not survive down either.
  auto stray = lab({"exec", "relay", "--", "iperf3", "-s", "-D", "-p", "5999"});
  EXPECT_EQ(stray.exitCode, 0) << stray.err;

  auto down = lab({"down"});
  EXPECT_EQ(down.exitCode, 0) << down.err;
  expectNothingLeft();
  EXPECT_EQ(lab({"down"}).exitCode, 0);  // nothing to remove is fine
  EXPECT_EQ(lab({"status"}).exitCode, 3);
}

// Sends one datagram from a client-side socket set up by `prepare` and returns
// the source address the relay saw, if any arrived.
std::optional<std::string> sourceSeenAtRelay(const LabPlan& plan, const std::function<bool(int)>& prepare) {
  int relay = -1, client = -1;
  {
    auto scope = enterNetns(plan.relayNs);
    if (!scope) return std::nullopt;
    relay = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, std::string(kRelayAddr).c_str(), &addr.sin_addr);
  timeval timeout{2, 0};
  setsockopt(relay, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::optional<std::string> seen;
  if (bind(relay, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    getsockname(relay, reinterpret_cast<sockaddr*>(&addr), &len);
    {
      auto scope = enterNetns(plan.clientNs);
      if (scope) client = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (client >= 0 && prepare(client) &&
        sendto(client, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 1) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      char buf[16];
      if (recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen) == 1) {
        char text[INET_ADDRSTRLEN];
        seen = inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      }
    }
  }
  if (client >= 0) close(client);
  close(relay);
  return seen;
}

TEST_F(LabTest, BoundOrPinnedSocketsLeaveOverTheirLink) {
  for (bool mainDefault : {true, false}) {
    SCOPED_TRACE(mainDefault ? "with per-link defaults in the main table" : "--no-main-default");
    std::vector<std::string> up = {"up", "--links", "3", "--rate", "0", "--delay", "0"};
    if (!mainDefault) up.push_back("--no-main-default");
    auto out = lab(up);
    ASSERT_EQ(out.exitCode, 0) << out.err;
    auto plan = makeLabPlan(id_, 3);
    ASSERT_TRUE(plan);

    auto routes = runCommand({"ip", "-n", plan->clientNs, "route", "show", "default"});
    ASSERT_TRUE(routes);
    if (mainDefault) {
      EXPECT_NE(routes->out.find("default via 10.201.1.1 dev eth1 metric 1001"), std::string::npos) << routes->out;
      EXPECT_NE(routes->out.find("default via 10.201.3.1 dev eth3 metric 1003"), std::string::npos) << routes->out;
    } else {
      EXPECT_EQ(routes->out, "");
    }

    // Bound to link 2's address: leaves over link 2.
    auto bound = sourceSeenAtRelay(*plan, [](int fd) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, "10.201.2.2", &local.sin_addr);
      return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    });
    EXPECT_EQ(bound, "10.201.2.2");

    // Pinned to eth3 only: leaves over link 3 with its address.
    auto pinned = sourceSeenAtRelay(*plan, [&](int fd) {
      unsigned index = 0;
      {
        auto scope = enterNetns(plan->clientNs);
        if (scope) index = if_nametoindex("eth3");
      }
      int value = static_cast<int>(index);
      return index != 0 && setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0;
    });
    EXPECT_EQ(pinned, "10.201.3.2");

    // Both went through the emulator, on their own links and nowhere else.
    auto s = status();
    EXPECT_EQ(s["links"][0]["up"]["packets"], 0);
    EXPECT_EQ(s["links"][1]["up"]["packets"], 1);
    EXPECT_EQ(s["links"][2]["up"]["packets"], 1);
  }
}

// Direct links skip the emulator: traffic still leaves over its own link, the
// emulator sees none of it, shaping is refused at up and at set, and an up
// without --direct rebuilds the lab through the emulator.
TEST_F(LabTest, DirectLinksBypassTheEmulatorAndCannotBeShaped) {
  auto shaped = lab({"up", "--links", "2", "--direct", "--rate", "0", "--delay", "5"});
  EXPECT_EQ(shaped.exitCode, 2) << shaped.err;
  EXPECT_NE(shaped.err.find("--direct"), std::string::npos) << shaped.err;

  auto out = lab({"up", "--links", "2", "--direct", "--rate", "0", "--delay", "0"});
  ASSERT_EQ(out.exitCode, 0) << out.err;
  EXPECT_NE(out.out.find("links direct"), std::string::npos) << out.out;
  auto plan = makeLabPlan(id_, 2);
  ASSERT_TRUE(plan);
  const auto boundTo = [](const char* address) {
    return [address](int fd) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, address, &local.sin_addr);
      return bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    };
  };
  EXPECT_EQ(sourceSeenAtRelay(*plan, boundTo("10.201.2.2")), "10.201.2.2");
  auto s = status();
  EXPECT_EQ(s.value("direct", false), true);
  EXPECT_EQ(s["links"][1]["up"]["packets"], 0);
  EXPECT_EQ(s["links"][1]["down"]["packets"], 0);

  auto set = lab({"set", "1", "rate=5"});
  EXPECT_NE(set.exitCode, 0);
  EXPECT_NE(set.err.find("direct"), std::string::npos) << set.err;
  EXPECT_EQ(status()["links"][0]["rate"], 0.0);

  auto emulated = lab({"up", "--links", "2", "--rate", "0", "--delay", "0"});
  ASSERT_EQ(emulated.exitCode, 0) << emulated.err;
  EXPECT_EQ(status().value("direct", true), false);
  EXPECT_EQ(sourceSeenAtRelay(*plan, boundTo("10.201.2.2")), "10.201.2.2");
  EXPECT_EQ(status()["links"][1]["up"]["packets"], 1);
}

}  // namespace
}  // namespace korvane::lab
