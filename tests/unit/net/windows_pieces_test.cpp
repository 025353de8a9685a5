/*
 * Checks the Windows networking helpers as plain transformations: error codes become messages,
 * settings become netsh or PowerShell commands, scan output becomes adapter records, and an
 * interface index becomes socket option bytes. Adapter creation runs against a scripted driver
 * that answers from prepared outcomes and logs its calls, so a test can assert the exact order of
 * create and open attempts. The command tests flatten results and errors alike into one string,
 * which keeps their tables to simple string comparisons. Each test builds its own data, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <map>

#include "net/windows/adapter_scan.h"
#include "net/windows/system_commands.h"
#include "net/windows/wintun_adapter.h"

namespace korvane {

// googletest finds this printer by argument-dependent lookup when a comparison fails. It therefore
// has to stay in korvane itself: that lookup does not reach into the unnamed namespace below, and
// failures would then no longer use this format.
void PrintTo(const detectedAdapter& a, std::ostream* os) {
  *os << "{" << a.Name << " | " << a.Desc << " | " << a.LocalIP << " | " << a.Gateway << " | " << a.Speed << " | "
      << a.IfIndex << " | " << a.Kind << " | " << a.Label << "}";
}

namespace {

TEST(WintunErrors, TextsByCode) {
  // The first four codes have a text of their own. 87 and 0 share the generic sentence with the
  // number filled in, so a failure reported with code 0 still gets a message.
  struct Case {
    uint32_t code;
    const char* want;
  } cases[] = {
      {5,
       "Windows refused the virtual adapter (error 5: access denied).\nRun korvane.exe as administrator. If you "
       "already did, reboot once (an earlier wintun update only takes effect after a restart) and check that "
       "antivirus is not blocking driver installation."},
      {183,
       "an old KorVane adapter is still registered (error 183). Remove it in Device Manager or reboot, then connect "
       "again."},
      {577,
       "Windows blocked the wintun driver (error 577). Check Core isolation / memory integrity settings and "
       "antivirus, then reboot."},
      {1168, "the wintun driver is not installed (error 1168). Reboot Windows once."},
      {87, "cannot create the virtual adapter (win32 error 87)"},
      {0, "cannot create the virtual adapter (win32 error 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(describeWintunError(c.code), c.want);
  }
}

// A scripted driver: each name answers create/open from a queue of outcomes.
struct ScriptedDriver {
  // Outcomes of successive create calls for one name, taken from the front. An outcome is a handle
  // and an error code: {0x7, 0} succeeds, {0, 183} fails. A name that is not listed, or whose
  // queue has run dry, fails with 87.
  std::map<std::string, std::vector<AdapterAttempt>> creates;
  // Unlike creates, an entry here is not used up and gives the same answer each time. A name
  // without an entry fails to open with code 2.
  std::map<std::string, AdapterAttempt> opens;
  // Creates and opens are logged in one list, so a test can check how the two kinds interleave.
  std::vector<std::string> calls;

  // Both lambdas capture this, so the driver has to outlive the returned calls and must not be
  // moved while they are in use.
  WintunAdapterCalls calls_() {
    return {[this](std::string_view name) {
              calls.push_back("create " + std::string(name));
              // operator[] inserts an empty queue for an unknown name, so the one emptiness check
              // below covers unknown and exhausted names.
              auto& queue = creates[std::string(name)];
              if (queue.empty()) return AdapterAttempt{0, 87};
              // The outcome is copied out before the erase, which would invalidate a reference to
              // the front element.
              AdapterAttempt next = queue.front();
              queue.erase(queue.begin());
              return next;
            },
            [this](std::string_view name) {
              calls.push_back("open " + std::string(name));
              auto it = opens.find(std::string(name));
              return it == opens.end() ? AdapterAttempt{0, 2} : it->second;
            }};
  }
};

TEST(WintunCreateAdapter, NameOrderAndRetryRules) {
  {
    SCOPED_TRACE("left-over Korvane is opened and used");
    ScriptedDriver driver;
    // 183 means the name already exists, so the adapter is opened instead. The open succeeds with
    // 0x42, and neither a second create nor another name may follow.
    driver.creates["Korvane"] = {{0, 183}};
    driver.opens["Korvane"] = {0x42, 0};
    auto made = createAdapter(driver.calls_());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "Korvane");
    EXPECT_EQ(made->handle, 0x42u);
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"create Korvane", "open Korvane"}));
  }
  {
    SCOPED_TRACE("access denied stops at once");
    ScriptedDriver driver;
    // Code 5 would hit the other names as well, so the single logged call proves that Korvane1 and
    // later names are not tried.
    driver.creates["Korvane"] = {{0, 5}};
    auto made = createAdapter(driver.calls_());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), describeWintunError(5));
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"create Korvane"}));
  }
  {
    SCOPED_TRACE("183 but cannot open: created again, then next names");
    ScriptedDriver driver;
    // Korvane fails with 183, its open fails with the default 2, and the second create gives 577,
    // so the next name is due. Korvane1 fails with 1168, which leads to no open. Korvane2 gets
    // 183, a failed open, and then handle 0x7 from the second create.
    driver.creates["Korvane"] = {{0, 183}, {0, 577}};
    driver.creates["Korvane1"] = {{0, 1168}};
    driver.creates["Korvane2"] = {{0, 183}, {0x7, 0}};
    auto made = createAdapter(driver.calls_());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "Korvane2");
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"create Korvane", "open Korvane", "create Korvane",
                                                      "create Korvane1", "create Korvane2", "open Korvane2",
                                                      "create Korvane2"}));
  }
  {
    SCOPED_TRACE("all names fail: text of the last code");
    ScriptedDriver driver;
    // The first three names have no script and fail with 87; only the last gives 1168. The error
    // text must therefore come from the final attempt. Four calls means one create per name:
    // neither code leads to an open or a retry.
    driver.creates["Korvane3"] = {{0, 1168}};
    auto made = createAdapter(driver.calls_());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), describeWintunError(1168));
    EXPECT_EQ(driver.calls.size(), 4u);
  }
}

// Joins program and arguments with a bar so that argument boundaries show: one argument containing
// a space and two separate arguments give different strings. A refused command becomes "error: "
// plus its message.
std::string line(const Result<Command>& command) {
  if (!command) return "error: " + command.error().text();
  std::string out = command->program;
  for (const auto& arg : command->args) out += "|" + arg;
  return out;
}

// The counterpart of line for helpers that return a script string instead of a program with
// arguments.
std::string text(const Result<std::string>& command) {
  return command ? *command : "error: " + command.error().text();
}

TEST(WindowsCommands, TextsForTextsOfTheRouteDesign) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {line(wincmd::tunnelAddress("Korvane", "10.77.0.2")),
       "netsh|interface|ipv4|set|address|name=Korvane|static|10.77.0.2|255.255.255.0"},
      {line(wincmd::tunnelMTU("Korvane1", 1400)), "netsh|interface|ipv4|set|subinterface|Korvane1|mtu=1400|store=active"},
      {text(wincmd::tunnelMTUAtCreation("Korvane", 1280)),
       "Set-NetIPInterface -InterfaceAlias 'Korvane' -AddressFamily IPv4 -NlMtuBytes 1280 -ErrorAction "
       "SilentlyContinue"},
      {text(wincmd::addTunnelRoutes("Korvane")),
       "New-NetRoute -DestinationPrefix '0.0.0.0/1' -InterfaceAlias 'Korvane' -NextHop 10.77.0.1 -RouteMetric 5 "
       "-ErrorAction SilentlyContinue;New-NetRoute -DestinationPrefix '128.0.0.0/1' -InterfaceAlias 'Korvane' "
       "-NextHop 10.77.0.1 -RouteMetric 5 -ErrorAction SilentlyContinue"},
      {text(wincmd::removeTunnelRoutes("Korvane3")),
       "Get-NetRoute -InterfaceAlias 'Korvane3' -AddressFamily IPv4 -ErrorAction SilentlyContinue | Where-Object { "
       "$_.DestinationPrefix -in @('0.0.0.0/1','128.0.0.0/1') } | Remove-NetRoute -Confirm:$false -ErrorAction "
       "SilentlyContinue"},
      {text(wincmd::addHostRoute("203.0.113.9", 12, "192.168.1.1")),
       "$exists = Get-NetRoute -DestinationPrefix '203.0.113.9/32' -InterfaceIndex 12 -NextHop '192.168.1.1' "
       "-ErrorAction SilentlyContinue; if (-not $exists) { New-NetRoute -DestinationPrefix '203.0.113.9/32' "
       "-InterfaceIndex 12 -NextHop '192.168.1.1' -RouteMetric 1 -ErrorAction Stop }"},
      {text(wincmd::removeHostRoute("203.0.113.9", 12, "192.168.1.1")),
       "Get-NetRoute -DestinationPrefix '203.0.113.9/32' -InterfaceIndex 12 -NextHop '192.168.1.1' -ErrorAction "
       "SilentlyContinue | Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue"},
      {line(wincmd::powershell("Get-Thing")), "powershell.exe|-NoProfile|-NonInteractive|-Command|Get-Thing"},
      {wincmd::powershellError("exit status 1", "boom").text(), "exit status 1 (boom)"},
  };
  for (const auto& c : cases) {
    // Rows have no name, so the wanted text identifies the failing one.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WindowsCommands, RefusesValuesThatCouldChangeTheCommand) {
  // Values are refused, not escaped: a single quote would end the quoted PowerShell string and
  // turn the remainder into commands. "Ethernet" contains no such character and is refused too, so
  // the adapter name check does more than look for quotes. The numeric rows show that index 0 and
  // a negative MTU never reach a command.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {line(wincmd::tunnelAddress("Ethernet", "10.77.0.2")), "error: invalid adapter name \"Ethernet\""},
      {text(wincmd::addTunnelRoutes("Korvane'; Remove-Item x; '")),
       "error: invalid adapter name \"Korvane'; Remove-Item x; '\""},
      {text(wincmd::addHostRoute("203.0.113.9", 12, "1.1.1.1'; Stop-Computer; '")),
       "error: invalid gateway \"1.1.1.1'; Stop-Computer; '\""},
      {text(wincmd::removeHostRoute("203.0.113.9", 0, "192.168.1.1")), "error: invalid interface index 0"},
      {text(wincmd::removeHostRoute("server", 3, "192.168.1.1")), "error: invalid server address \"server\""},
      {text(wincmd::tunnelMTUAtCreation("Korvane", -1)), "error: invalid MTU -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(WindowsAdapterScan, ReadsTheScriptOutput) {
  // One adapter can arrive as a bare object instead of an array, with white space around it, and
  // must still give a list of one. Kind and label are absent from the input; the parser derives
  // them.
  auto single = parseAdapterScan(
      " {\"name\":\"Wi-Fi\",\"desc\":\"Intel(R) Wi-Fi 6 AX201\",\"ip\":\"192.168.1.50\",\"gw\":\"192.168.1.1\","
      "\"speed\":\"866.7 Mbps\",\"ifindex\":12}\r\n");
  // An ASSERT is needed here because the following lines dereference the result, which holds no
  // list on failure.
  ASSERT_TRUE(single) << single.error().text();
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0], (detectedAdapter{"Wi-Fi", "Intel(R) Wi-Fi 6 AX201", "192.168.1.50", "192.168.1.1",
                                           "866.7 Mbps", 12, "wifi", "Wi-Fi / hotspot"}));

  // A null gateway reads as an empty string, and the unknown key "extra" is ignored. Both names
  // begin with "Ethernet" yet the kinds differ, so the name alone cannot decide between lan and
  // usb.
  auto list = parseAdapterScan(
      "[{\"name\":\"Ethernet\",\"desc\":\"Realtek PCIe GbE Family Controller\",\"ip\":\"10.0.0.5\",\"gw\":null,"
      "\"speed\":\"1 Gbps\",\"ifindex\":7},"
      "{\"name\":\"Ethernet 3\",\"desc\":\"Remote NDIS based Internet Sharing Device\",\"ip\":\"192.168.42.20\","
      "\"gw\":\"192.168.42.129\",\"speed\":\"425 Mbps\",\"ifindex\":23,\"extra\":true}]");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Gateway, "");
  EXPECT_EQ((*list)[0].Kind, "lan");
  EXPECT_EQ((*list)[1].Name, "Ethernet 3");
  EXPECT_EQ((*list)[1].Kind, "usb");
  EXPECT_EQ((*list)[1].IfIndex, 23);

  // No output, blank output, null and an empty array all mean that no adapter was found. That is a
  // success with an empty list, distinct from the errors in the next test.
  for (const char* nothing : {"", "  \r\n", "null", " null\n", "[]"}) {
    SCOPED_TRACE(nothing);
    auto none = parseAdapterScan(nothing);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
}

TEST(WindowsAdapterScan, MalformedOutputIsAnError) {
  // The inputs cover truncated JSON, plain text, top-level scalars, array elements that are not
  // objects, and fields of the wrong type. 7.5 is not an integer, and 18446744073709551615 is 2^64
  // - 1, too large for a signed 64-bit value. A lone null counts as empty, but null inside an
  // array is an error.
  for (const char* bad : {"{", "[{\"name\":\"x\"}", "Get-NetAdapter : not recognized", "42", "\"text\"",
                          "[1, 2]", "{\"name\": 5}", "{\"ifindex\": \"7\"}", "{\"ifindex\": 7.5}",
                          "{\"ifindex\": 18446744073709551615}", "[null]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseAdapterScan(bad));
  }
}

TEST(WindowsPin, UnicastIfValueIsBigEndian) {
  // The IPv4 form of this Windows option expects the index in network byte order. A little-endian
  // machine would store 7 as 7, 0, 0, 0, so the bytes have to be laid out explicitly.
  EXPECT_EQ(unicastIfOptionValue(7), (std::array<uint8_t, 4>{0, 0, 0, 7}));
  // Four different bytes reveal any wrong order, which a small index could not do for the upper
  // three.
  EXPECT_EQ(unicastIfOptionValue(0x01020304), (std::array<uint8_t, 4>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace korvane
