// Which link an app rule picks: the name match, the packet's source port and
// the rule walk of both modes.
#include <gtest/gtest.h>

#include <map>

#include "bond/path_state.h"
#include "proxy/app_rules.h"
#include "testing/link_pair.h"

namespace korvane {
namespace {

TEST(MatchAppTest, NameRules) {
  struct Case {
    const char* executable;
    const char* match;
    bool matches;
  };
  // The executable name has to contain the rule text, not the other way round: "rome.e" lies
  // within chrome.exe, while a full path does not and is not cut down to its last element. Rule
  // text is trimmed and case is ignored on both sides. Text that is empty after trimming matches
  // nothing, although an empty string is formally a substring of every name.
  const Case cases[] = {
      {"chrome.exe", "  Chrome \t", true},
      {"chrome.exe", "chrome.exe", true},
      {"chrome.exe", "CHROME.EXE", true},
      {"Chrome.EXE", "chrome", true},
      {"chrome.exe", "rome.e", true},
      {"chrome.exe", "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", false},
      {"chrome", "/usr/lib/chromium/chrome", false},
      {"chrome.exe", "", false},
      {"chrome.exe", "   ", false},
      {"chrome.exe", "firefox", false},
      {"", "chrome", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " / '" + c.match + "'");
    EXPECT_EQ(matchApp(c.executable, c.match), c.matches);
  }
}

// An IPv4 packet of `size` bytes with header length `ihl` words, protocol
// `proto` and source port `port` right after the header.
std::vector<uint8_t> ipPacket(size_t size, uint8_t ihl, uint8_t proto, uint16_t port, uint8_t version = 4) {
  std::vector<uint8_t> p(size, 0);
  // The version fills the upper four bits and the header length the lower four, so version 4 with
  // 5 words gives 0x45. The size checks here and below let a test build packets too short for
  // these fields.
  if (size > 0) p[0] = static_cast<uint8_t>(version << 4 | ihl);
  if (size > 9) p[9] = proto;
  const size_t at = static_cast<size_t>(ihl) * 4;
  // Only the two source port bytes need to fit here. A 23-byte packet with a 20-byte header
  // therefore does carry its port, in bytes 20 and 21.
  if (size >= at + 2) {
    p[at] = static_cast<uint8_t>(port >> 8);
    p[at + 1] = static_cast<uint8_t>(port);
  }
  return p;
}

TEST(PacketSourcePortTest, HeaderShapes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    std::optional<uint16_t> port;
  };
  std::vector<uint8_t> shortHeaderLength = ipPacket(40, 5, 6, 5000);
  // Only the length field changes; the port stays at byte 20. The header length must be rejected
  // as such, before it is used as an offset.
  shortHeaderLength[0] = 0x44;  // 16-byte header
  // Both port fields, four bytes after the header, must be present even though only the source
  // port is read. With a 20-byte header 24 bytes suffice and 23 do not; with a 24-byte header 26
  // bytes hold the source port but are still refused.
  const Case cases[] = {
      {"TCP, plain header", ipPacket(40, 5, 6, 5000), 5000},
      {"UDP, plain header", ipPacket(28, 5, 17, 53), 53},
      {"header length 24 reads bytes 24-25", ipPacket(44, 6, 6, 0xBEEF), 0xBEEF},
      {"ports just fit", ipPacket(24, 5, 17, 7), 7},
      {"ports cut off", ipPacket(23, 5, 17, 7), std::nullopt},
      {"options push ports past the end", ipPacket(26, 6, 6, 7), std::nullopt},
      {"ICMP", ipPacket(40, 5, 1, 5000), std::nullopt},
      {"IPv6", ipPacket(60, 0, 6, 5000, 6), std::nullopt},
      {"19 bytes", ipPacket(19, 5, 6, 0), std::nullopt},
      {"header length below 20", shortHeaderLength, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packetSourcePort(c.packet), c.port);
  }
}

// Three session links with ids 1, 2, 3: link 2 disabled, link 3 silent.
class RouteAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int64_t now = unixNanos();
    for (int64_t id = 1; id <= 3; ++id) {
      // Ids start at 1 and positions at 0, so link id sits at index id - 1, as does its connection
      // pair.
      auto link = std::make_shared<pathState>();
      link->ID = id;
      link->Enabled = id != 2;
      link->started = true;
      link->setConn(pairs[id - 1].a);
      // Twice the alive window puts link 3 clearly outside it, however long the test takes to run.
      link->lastPong = id == 3 ? now - 2 * kAliveWindowNanos : now;
      links.push_back(link);
    }
    // A second, alive link with id 3 at index 3.
    auto spare = std::make_shared<pathState>();
    // Sharing id 3 separates position from id: result 3 means this link was chosen, whereas 2
    // would mean the silent one.
    spare->ID = 3;
    spare->Enabled = true;
    spare->started = true;
    spare->setConn(pairs[3].a);
    spare->lastPong = now;
    links.push_back(spare);
  }

  // Runs one packet through the rules and returns an index into links, or -1. The owner callback
  // counts its calls and answers with an empty string for a port nobody owns.
  int route(const std::vector<AppRule>& rules, const std::vector<uint8_t>& packet) {
    return routeApp(
        links, rules, packet,
        [this](uint16_t port) {
          ++lookups;
          auto found = owners.find(port);
          return found == owners.end() ? std::string() : found->second;
        },
        unixNanos());
  }

  // Declared before links, so the links are destroyed first and the connections they were given
  // afterwards.
  testing::LinkPair pairs[4];
  std::vector<std::shared_ptr<pathState>> links;
  std::map<uint16_t, std::string> owners{{5000, "chrome.exe"}, {6000, "game.exe"}};
  int lookups = 0;
};

TEST_F(RouteAppTest, RuleWalk) {
  const auto chrome = ipPacket(40, 5, 6, 5000);
  struct Case {
    const char* name;
    std::vector<AppRule> rules;
    std::vector<uint8_t> packet;
    int index;
  };
  // A rule with link -1 ends the walk, whereas a rule whose link is unusable lets it continue.
  // With {"chrome", 2} followed by {"chrome.exe", 1}, link 2 is disabled, so the second rule
  // decides and gives index 0. If no later rule helps, as with id 9, the result is -1.
  const Case cases[] = {
      {"pinned to an alive, enabled link", {{"chrome", 1}}, chrome, 0},
      {"no rules", {}, chrome, -1},
      {"no rule matches", {{"firefox", 1}}, chrome, -1},
      {"unknown port", {{"chrome", 1}}, ipPacket(40, 5, 6, 7777), -1},
      {"first match is -1: later rules are not consulted", {{"chrome", -1}, {"chrome", 1}}, chrome, -1},
      {"disabled link falls through to the next rule", {{"chrome", 2}, {"chrome.exe", 1}}, chrome, 0},
      {"silent link is passed over for an alive one with the same id", {{"chrome", 3}}, chrome, 3},
      {"empty match is passed over", {{"", 1}, {"chrome", 3}}, chrome, 3},
      {"link id nobody has", {{"chrome", 9}}, chrome, -1},
      {"rules for another program", {{"game", 1}}, chrome, -1},
      {"UDP with header length 24", {{"game", 1}}, ipPacket(48, 6, 17, 6000), 0},
      {"ICMP", {{"chrome", 1}}, ipPacket(40, 5, 1, 5000), -1},
      {"IPv6", {{"chrome", 1}}, ipPacket(60, 5, 6, 5000, 6), -1},
      {"19 bytes", {{"chrome", 1}}, ipPacket(19, 5, 6, 0), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.rules, c.packet), c.index);
  }
}

// Two calls share one counter: the first has a port but no rules, the second a rule but an ICMP
// packet without ports. Neither may ask who owns a port.
TEST_F(RouteAppTest, NoLookupWithoutRulesOrPort) {
  route({}, ipPacket(40, 5, 6, 5000));
  route({{"chrome", 1}}, ipPacket(40, 5, 1, 5000));
  EXPECT_EQ(lookups, 0);
}

// These links are bare configurations with no connection or pong time, so Enabled is the sole
// condition. Id 4 appears twice, and the disabled entry at index 0 is passed over for index 2. An
// id nobody has moves on to the next rule, -1 stops the walk, and an empty program name matches no
// rule.
TEST(RuleLinkIndexTest, ProxyLinksNeedOnlyEnabled) {
  std::vector<PathConfig> links(3);
  links[0].ID = 4;
  links[0].Enabled = false;
  links[1].ID = 2;
  links[1].Enabled = true;
  links[2].ID = 4;
  links[2].Enabled = true;
  EXPECT_EQ(ruleLinkIndex("chrome.exe", {{"chrome", 4}}, links), 2);
  EXPECT_EQ(ruleLinkIndex("chrome.exe", {{"chrome", 1}, {"chrome", 2}}, links), 1);
  EXPECT_EQ(ruleLinkIndex("chrome.exe", {{"chrome", -1}, {"chrome", 2}}, links), -1);
  EXPECT_EQ(ruleLinkIndex("", {{"chrome", 2}}, links), -1);
}

}  // namespace
}  // namespace korvane
