/*
 * Checks the text of the ip commands that set up the tunnel and its routes, and the code that runs
 * them. The first tests call the command builders directly and compare the finished line or the
 * refusal message. The later ones pass a FakeCommandRunner to the route and tunnel functions,
 * queue outputs or failures in the order the commands will ask for them, and then read back which
 * commands ran. A command with nothing queued succeeds, so only the interesting answers need
 * queueing. Interface names and pauses come in as callbacks, which keeps the tests free of real
 * interfaces and real waiting.
 */
#include "net/ip_commands.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "net/net_values.h"
#include "net/routes.h"
#include "net/tun_setup.h"
#include "testing/fake_command_runner.h"

namespace korvane {
namespace {

using testing::FakeCommandRunner;

// Turns a refused command into text as well, so an unexpected refusal appears as a readable
// mismatch in the table instead of reading a value that is not there.
std::string line(const Result<Command>& command) {
  if (!command) return "error: " + command.error().text();
  std::string out = command->program;
  for (const auto& arg : command->args) out += " " + arg;
  return out;
}

TEST(IpCommands, CommandTexts) {
  auto routes = ipcmd::addTunnelRoutes("Korvane1");
  auto unroutes = ipcmd::removeTunnelRoutes("Korvane1");
  ASSERT_TRUE(routes);
  ASSERT_TRUE(unroutes);
  // Two routes of prefix length 1 together cover all IPv4 addresses. Being more specific than a /0
  // default route they win over it without replacing it, so the old default is still there once
  // they are deleted.
  ASSERT_EQ(routes->size(), 2u);
  ASSERT_EQ(unroutes->size(), 2u);
  // The rows dereference routes and unroutes while the array is being built, so the ASSERT checks
  // above have to come first.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {line(ipcmd::setAddress("Korvane", "10.77.0.2")), "ip address replace 10.77.0.2/24 dev Korvane"},
      {line(ipcmd::linkUp("Korvane")), "ip link set dev Korvane up"},
      {line(ipcmd::setMTU("Korvane2", 1280)), "ip link set dev Korvane2 mtu 1280"},
      {line((*routes)[0]), "ip route replace 0.0.0.0/1 via 10.77.0.1 dev Korvane1 metric 5"},
      {line((*routes)[1]), "ip route replace 128.0.0.0/1 via 10.77.0.1 dev Korvane1 metric 5"},
      {line((*unroutes)[0]), "ip route del 0.0.0.0/1 via 10.77.0.1 dev Korvane1 metric 5"},
      {line((*unroutes)[1]), "ip route del 128.0.0.0/1 via 10.77.0.1 dev Korvane1 metric 5"},
      {line(ipcmd::showHostRoute("203.0.113.9", "eth0")), "ip -4 route show exact 203.0.113.9/32 dev eth0"},
      {line(ipcmd::addHostRoute("203.0.113.9", "192.168.1.1", "wlan0")),
       "ip route append 203.0.113.9/32 via 192.168.1.1 dev wlan0 metric 1"},
      {line(ipcmd::removeHostRoute("203.0.113.9", "192.168.1.1", "wlan0")),
       "ip route del 203.0.113.9/32 via 192.168.1.1 dev wlan0 metric 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(IpCommands, RefusesValuesThatCouldChangeTheCommand) {
  struct Case {
    Result<Command> got;
    const char* want;
  } cases[] = {
      {ipcmd::setAddress("Korvane", "10.77.0.2/0"), "invalid tunnel address \"10.77.0.2/0\""},
      {ipcmd::setAddress("Korvane", "10.77.0.256"), "invalid tunnel address \"10.77.0.256\""},
      {ipcmd::setAddress("-all", "10.77.0.2"), "invalid interface name \"-all\""},
      {ipcmd::setAddress("eth0 up", "10.77.0.2"), "invalid interface name \"eth0 up\""},
      {ipcmd::setAddress("a-very-long-name0", "10.77.0.2"), "invalid interface name \"a-very-long-name0\""},
      {ipcmd::setMTU("Korvane", 0), "invalid MTU 0"},
      {ipcmd::addHostRoute("203.0.113.9", "192.168.1.1 table 7", "eth0"),
       "invalid gateway \"192.168.1.1 table 7\""},
      {ipcmd::addHostRoute("example.com", "192.168.1.1", "eth0"), "invalid server address \"example.com\""},
      {ipcmd::removeHostRoute("203.0.113.9", "192.168.1.1", "../x"), "invalid interface name \"../x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().text(), c.want);
  }
  // Names that are directory entries or contain a slash, a colon, whitespace or non-ASCII bytes
  // are refused.
  for (std::string_view name : {".", "..", "a/b", "a:b", "tab\t", "é"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(isInterfaceName(name));
  }
  // "enx001122334455" has exactly 15 characters, the longest name Linux accepts, so it guards the
  // upper limit from the allowed side.
  for (std::string_view name : {"eth0", "wlp2s0", "enx001122334455", "veth-a.1@x"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(isInterfaceName(name));
  }
}

TEST(IpCommands, HostRouteListedNeedsSameGatewayAndMetricOne) {
  struct Case {
    const char* output;
    bool want;
  } cases[] = {
      {"", false},
      {"203.0.113.9 via 192.168.1.1 metric 1 \n", true},
      {"203.0.113.9 via 192.168.1.1 proto static metric 1\n", true},
      {"203.0.113.9 via 192.168.1.1 \n", false},  // metric 0
      {"203.0.113.9 via 192.168.1.10 metric 1\n", false},
      {"203.0.113.9 via 10.0.0.1 metric 1\n203.0.113.9 via 192.168.1.1 metric 1\n", true},
      {"203.0.113.9 via 192.168.1.1 metric 11\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ipcmd::hostRouteListed(c.output, "192.168.1.1"), c.want);
  }
}

// Stands in for the system's index lookup: 3 and 4 have names, and any other index is unknown.
std::optional<std::string> fakeNames(int64_t index) {
  if (index == 3) return "eth0";
  if (index == 4) return "wlan0";
  return std::nullopt;
}

PathConfig link(std::string gateway, int64_t ifIndex) {
  PathConfig out;
  out.Gateway = std::move(gateway);
  out.IfIndex = ifIndex;
  return out;
}

TEST(PathRoutes, LinksWithoutUsableGatewayOrIndexRunNothing) {
  // Each row spoils one input and leaves the others usable. Index 3 has a name in fakeNames, so
  // the rows that use it stop because of the server or the gateway, not because of the lookup.
  struct Case {
    const char* serverIP;
    PathConfig link;
  } cases[] = {
      {"", link("192.168.1.1", 3)},
      {"203.0.113.9", link("", 3)},
      {"203.0.113.9", link("192.168.1.1", 0)},
      {"203.0.113.9", link("192.168.1.1", -1)},
      {"203.0.113.9", link("192.168.1.1; reboot", 3)},
      {"203.0.113.9", link("gateway.local", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.Gateway + " / " + std::to_string(c.link.IfIndex) + " / " + c.serverIP);
    FakeCommandRunner runner;
    // This checks only that the call did not fail. A link that cannot have a route is a quiet
    // success here, not an error.
    EXPECT_TRUE(preparePathRoute(runner, c.serverIP, c.link, fakeNames));
    clearPathRoute(runner, c.serverIP, c.link, fakeNames);
    EXPECT_TRUE(runner.calls().empty());
  }
}

TEST(PathRoutes, AddsOnlyWhenMissingAndRemoves) {
  FakeCommandRunner runner;
  runner.queueOutput("");  // nothing listed yet
  auto added = preparePathRoute(runner, "203.0.113.9", link("192.168.1.1", 3), fakeNames);
  ASSERT_TRUE(added);
  // The inner value tells whether this call added the route. A caller needs it to know whether the
  // route should be removed later.
  EXPECT_TRUE(*added);
  EXPECT_EQ(runner.commandLines(), (std::vector<std::string>{
                                       "ip -4 route show exact 203.0.113.9/32 dev eth0",
                                       "ip route append 203.0.113.9/32 via 192.168.1.1 dev eth0 metric 1",
                                   }));

  // Already there: found and left alone.
  runner.clearCalls();
  runner.queueOutput("203.0.113.9 via 192.168.1.1 metric 1 \n");
  auto existing = preparePathRoute(runner, "203.0.113.9", link("192.168.1.1", 3), fakeNames);
  ASSERT_TRUE(existing);
  EXPECT_FALSE(*existing);  // not ours to remove
  EXPECT_EQ(runner.commandLines().size(), 1u);

  runner.clearCalls();
  // clearPathRoute deletes straight away without listing first, so one command is expected. The
  // failure is swallowed: a route that is already gone leaves nothing to undo.
  runner.queueFailure("exit status 2", "RTNETLINK answers: No such process\n");
  clearPathRoute(runner, "203.0.113.9", link("192.168.1.1", 4), fakeNames);
  EXPECT_EQ(runner.commandLines(),
            (std::vector<std::string>{"ip route del 203.0.113.9/32 via 192.168.1.1 dev wlan0 metric 1"}));
}

TEST(PathRoutes, AddFailureAndUnknownIndexAreReported) {
  FakeCommandRunner runner;
  // The queue order follows the command order: the empty output answers the listing and the
  // failure answers the append. Swapped, the listing would fail and the append would not be
  // reached as intended.
  runner.queueOutput("");
  runner.queueFailure("exit status 2", "Error: Nexthop has invalid gateway.\n");
  auto added = preparePathRoute(runner, "203.0.113.9", link("192.168.1.1", 3), fakeNames);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(),
            "ip [route append 203.0.113.9/32 via 192.168.1.1 dev eth0 metric 1]: exit status 2 "
            "(Error: Nexthop has invalid gateway.\n)");

  runner.clearCalls();
  // Index 9 is a valid number without an interface, which is an error, unlike 0 or -1, which are
  // skipped quietly. Clearing the same link reports nothing and runs nothing.
  auto unknown = preparePathRoute(runner, "203.0.113.9", link("192.168.1.1", 9), fakeNames);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no interface with index 9");
  clearPathRoute(runner, "203.0.113.9", link("192.168.1.1", 9), fakeNames);
  EXPECT_TRUE(runner.calls().empty());
}

TEST(TunnelSetup, AddressIsRetriedTwentyTimesWithPauses) {
  FakeCommandRunner runner;
  // Numbering the failures shows which one ends up in the message: attempts run from 0 to 19, and
  // the last one is reported.
  for (int i = 0; i < kAddressAttempts; ++i) runner.queueFailure("exit status 1", fmt::format("attempt {}", i));
  std::vector<std::chrono::milliseconds> pauses;
  auto assigned =
      assignTunnelAddress(runner, "Korvane", "10.77.0.2", [&](std::chrono::milliseconds p) { pauses.push_back(p); });
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().text(),
            "cannot assign tunnel IP: ip [address replace 10.77.0.2/24 dev Korvane]: exit status 1 (attempt 19)");
  EXPECT_EQ(runner.calls().size(), 20u);
  // There are 20 pauses for 20 attempts, so the last failure is also followed by a pause. Giving
  // up takes 20 times 250 ms, which is 5 seconds.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(250)));
}

TEST(TunnelSetup, AddressSucceedsAfterFailuresThenBringsLinkUp) {
  FakeCommandRunner runner;
  runner.queueFailure("exit status 1");
  runner.queueFailure("exit status 1");
  int sleeps = 0;
  ASSERT_TRUE(assignTunnelAddress(runner, "Korvane", "10.77.0.2", [&](auto) { ++sleeps; }));
  // Only failed attempts are followed by a pause. Two failures, the successful third attempt and
  // the link-up command make the four lines below.
  EXPECT_EQ(sleeps, 2);
  auto lines = runner.commandLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "ip address replace 10.77.0.2/24 dev Korvane");
  EXPECT_EQ(lines[3], "ip link set dev Korvane up");

  // An address that can never be placed is refused without running anything.
  FakeCommandRunner untouched;
  auto bad = assignTunnelAddress(untouched, "Korvane", "10.77.0.2 dev lo", [](auto) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "cannot assign tunnel IP: invalid tunnel address \"10.77.0.2 dev lo\"");
  EXPECT_TRUE(untouched.calls().empty());
}

TEST(TunnelSetup, MTUAndRoutesAtCreationIgnoreFailures) {
  FakeCommandRunner runner;
  runner.queueFailure("exit status 2");
  runner.queueFailure("exit status 2");
  applyTunnelMTUAndRoutes(runner, "Korvane", 1280);
  // The two failures hit the MTU command and the first route. The second route still has to be
  // tried, so one failure must not end the sequence.
  EXPECT_EQ(runner.commandLines(), (std::vector<std::string>{
                                       "ip link set dev Korvane mtu 1280",
                                       "ip route replace 0.0.0.0/1 via 10.77.0.1 dev Korvane metric 5",
                                       "ip route replace 128.0.0.0/1 via 10.77.0.1 dev Korvane metric 5",
                                   }));
}

// Both limits belong to the range: 1200 and 1472 run, while 1199 and 1473 are refused before any
// command. This is narrower than ipcmd::setMTU, whose own check is tested above with 0.
TEST(TunnelSetup, RunTimeMTURangeAndErrors) {
  struct Case {
    int mtu;
    bool runs;
  } cases[] = {{1199, false}, {1200, true}, {1472, true}, {1473, false}, {0, false}, {9000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    FakeCommandRunner runner;
    auto set = setTunnelMTU(runner, "Korvane", c.mtu);
    EXPECT_EQ(set.has_value(), c.runs);
    if (!c.runs) {
      EXPECT_EQ(set.error().text(), "MTU must be between 1200 and 1472");
    }
    EXPECT_EQ(runner.calls().size(), c.runs ? 1u : 0u);
  }
  FakeCommandRunner failing;
  // 1400 passes the range check, so this failure comes from the command itself and is returned
  // with its error output, unlike at tunnel creation.
  failing.queueFailure("exit status 2", "Error: mtu greater than device maximum.\n");
  auto set = setTunnelMTU(failing, "Korvane", 1400);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(),
            "ip [link set dev Korvane mtu 1400]: exit status 2 (Error: mtu greater than device maximum.\n)");
}

}  // namespace
}  // namespace korvane
