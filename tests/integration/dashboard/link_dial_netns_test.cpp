// The link test's connect on this system, in two network namespaces the test
// makes itself: the client side has a veth link (10.231.1.1/24) to a peer
// namespace with a TCP listener on 10.231.1.2, and a dead-end interface
// (10.231.2.1/24, which drops everything) that the routing table prefers for
// 10.231.1.2. Only a connect pinned to the veth link reaches the listener, so
// these cases show the pin at work: by the stored index, found from the
// address when the index is 0 or stale, and a dead link that fails within
// the limit. Needs root; skips otherwise.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>

#include "common/clock.h"
#include "common/task.h"
#include "dashboard/link_test.h"
#include "integration/net/netns_runner.h"

namespace korvane {
namespace {

// Runs `body` in a task that has entered namespace `name`; tasks it starts
// are in that namespace too.
void inNetns(const std::string& name, const std::function<void()>& body) {
  auto task = safeGo("test-in-netns", [name, &body] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    body();
  });
  task.wait();
}

class LinkDialNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::netnsUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    for (auto* ns : {&client, &peer}) {
      if (auto made = ns->create(); !made) GTEST_SKIP() << "cannot create a namespace: " << made.error().text();
    }
    const std::vector<std::vector<std::string>> clientSetup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "kvlt-a", "type", "veth", "peer", "name", "kvlt-b", "netns", peer.name()},
        {"ip", "addr", "add", "10.231.1.1/24", "dev", "kvlt-a"},
        {"ip", "link", "set", "kvlt-a", "up"},
        // A dead end: a veth pair whose far end takes nothing addressed to
        // the neighbour entry below, so every packet sent into it is lost.
        {"ip", "link", "add", "kvlt-d", "type", "veth", "peer", "name", "kvlt-e"},
        {"ip", "addr", "add", "10.231.2.1/24", "dev", "kvlt-d"},
        {"ip", "link", "set", "kvlt-d", "up"},
        {"ip", "link", "set", "kvlt-e", "up"},
        {"ip", "route", "add", "10.231.1.2/32", "dev", "kvlt-d"},
        {"ip", "neigh", "add", "10.231.1.2", "lladdr", "02:00:00:00:00:01", "dev", "kvlt-d", "nud", "permanent"},
    };
    for (const auto& command : clientSetup) {
      auto ran = client.exec(command);
      ASSERT_TRUE(ran.has_value()) << ran.error().text();
    }
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", "lo", "up"},
             {"ip", "addr", "add", "10.231.1.2/24", "dev", "kvlt-b"},
             {"ip", "link", "set", "kvlt-b", "up"}}) {
      auto ran = peer.exec(command);
      ASSERT_TRUE(ran.has_value()) << ran.error().text();
    }
    inNetns(peer.name(), [this] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(8080);
      ::inet_pton(AF_INET, "10.231.1.2", &addr.sin_addr);
      ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(::listen(listener, 16), 0);
    });
    inNetns(client.name(), [this] {
      vethIndex = static_cast<int>(::if_nametoindex("kvlt-a"));
      deadEndIndex = static_cast<int>(::if_nametoindex("kvlt-d"));
    });
    ASSERT_GT(vethIndex, 0);
    ASSERT_GT(deadEndIndex, 0);
  }
  void TearDown() override {
    if (listener >= 0) ::close(listener);
  }

  testing::ScopedNetns client;
  testing::ScopedNetns peer;
  int listener = -1;
  int vethIndex = 0;
  int deadEndIndex = 0;
};

TEST_F(LinkDialNetnsTest, PinnedToTheLinksInterface) {
  struct Case {
    const char* name;
    std::string localIP;
    std::function<int64_t()> ifIndex;
    bool ok;
  };
  const Case cases[] = {
      {"stored index", "10.231.1.1", [this] { return vethIndex; }, true},
      {"index 0: found from the address", "10.231.1.1", [] { return 0; }, true},
      {"stale index (another interface's)", "10.231.1.1", [this] { return deadEndIndex; }, true},
      {"index of no interface", "10.231.1.1", [] { return 9999; }, true},
  };
  inNetns(client.name(), [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto took = systemLinkDialer().connect(c.localIP, c.ifIndex(), "10.231.1.2:8080", kLinkTestLimit);
      EXPECT_EQ(took.has_value(), c.ok) << (took ? "" : took.error().text());
    }

    // Without the pin the routing table sends the same connect into the
    // dead-end interface: the cases above passed because of the pin.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.231.1.1", &local.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(8080);
    ::inet_pton(AF_INET, "10.231.1.2", &remote.sin_addr);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 500), 0) << "an unpinned connect must not get through";
    ::close(fd);
  });
}

TEST_F(LinkDialNetnsTest, LinkTestReportsEveryLink) {
  const std::vector<linkTestLink> links = {
      {"veth", "10.231.1.1", 0}, {"dead", "10.231.2.1", deadEndIndex}, {"gone", "10.231.9.9", 0}};
  std::mutex logMu;
  std::vector<std::string> lines;
  std::vector<probeResult> results;
  const SteadyTime start = steadyNow();
  inNetns(client.name(), [&] {
    results = runLinkTest(links, "10.231.1.2:8080", systemLinkDialer(), [&](const std::string& line) {
      std::lock_guard lock(logMu);
      lines.push_back(line);
    });
  });
  const auto took = steadyNow() - start;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].link, "dead");
  EXPECT_FALSE(results[0].ok);
  EXPECT_NE(results[0].error.find("i/o timeout"), std::string::npos) << results[0].error;
  EXPECT_EQ(results[1].link, "gone");
  EXPECT_NE(results[1].error.find("bind"), std::string::npos) << results[1].error;
  EXPECT_EQ(results[2].link, "veth");
  EXPECT_TRUE(results[2].ok) << results[2].error;
  EXPECT_GT(results[2].latencyMs, 0.0);
  EXPECT_EQ(lines.size(), 3u);
  // The links are tested side by side: the whole request costs one limit,
  // not one per link (a loose bound; the machine may be busy).
  EXPECT_LT(took, std::chrono::seconds(7));
}

}  // namespace
}  // namespace korvane
