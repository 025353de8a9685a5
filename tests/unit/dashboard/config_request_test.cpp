/*
 * Follows a config update from the dashboard: a JSON body is decoded into a request, merged over
 * the stored config, and the old and new configs are compared to decide between a reconnect, a
 * live change or neither. The tables start from the same baseline, and each row edits its own
 * copy, so rows do not affect one another. A final case checks the config in its map form.
 */
#include <gtest/gtest.h>

#include "dashboard/config_request.h"

namespace korvane {
namespace {

// The switches that rows turn off start as true and ProxyDirect starts as false, so a merge that
// ignores a field shows up as a difference.
Config stored() {
  Config c;
  c.Server = "relay.example";
  c.PSK = "secret-key";
  c.Port = 47900;
  c.SystemProxy = true;
  c.BondFallbackProxy = true;
  c.AutoStop = true;
  c.ProxyDirect = false;
  c.Paths = std::vector<PathConfig>{PathConfig{1, "Link 1", "lan", "10.0.0.2", "", 0, true, 0}};
  return c;
}

// A body that fails to decode is reported here and gives a default Config, so the caller's
// comparison goes on without touching an empty result.
Config merged(std::string_view body) {
  auto request = decodeConfigRequest(body);
  EXPECT_TRUE(request.has_value()) << body << ": " << (request ? "" : request.error().text());
  return request ? mergeConfigRequest(stored(), *request) : Config{};
}

TEST(ConfigMergeTest, GivenFieldsOnly) {
  const Config base = stored();
  struct Case {
    const char* body;
    std::function<void(Config&)> change;  // what the merge should do to `base`
  };
  // Empty strings, zero numbers and null keep the stored value, but an explicit false is taken.
  // The proxy port, auto-connect, links and rules are accepted in the body yet not merged. Mode
  // "proxy" turns ProxyDirect on, even against an explicit false in the same body. Keys match in
  // any letter case, text after the first complete JSON value is ignored, and a bare null acts as
  // an empty request.
  const Case cases[] = {
      {R"({"psk": ""})", [](Config&) {}},
      {R"({"psk": "new-secret"})", [](Config& c) { c.PSK = "new-secret"; }},
      {R"({"system_proxy": false})", [](Config& c) { c.SystemProxy = false; }},
      {R"({"system_proxy": null})", [](Config&) {}},
      {R"({"server": "", "port": 0, "slot": 0, "mtu": 0})", [](Config&) {}},
      {R"({"auto_connect": true, "proxy_port": 9000})", [](Config&) {}},
      {R"({"paths": [], "app_rules": [{"match": "x.exe", "path_id": 1}]})", [](Config&) {}},
      {R"({"mode": "proxy"})",
       [](Config& c) {
         c.Mode = "proxy";
         c.ProxyDirect = true;
       }},
      {R"({"proxy_direct": false, "bond_fallback_proxy": false, "auto_stop": false})",
       [](Config& c) {
         c.BondFallbackProxy = false;
         c.AutoStop = false;
       }},
      {R"({"mode": "proxy", "proxy_direct": false})",
       [](Config& c) {
         c.Mode = "proxy";
         c.ProxyDirect = true;
       }},
      {R"({"SERVER": "other.example", "Slot": 5})",
       [](Config& c) {
         c.Server = "other.example";
         c.Slot = 5;
       }},
      {R"({"mtu": 1300, "strategy": "game", "fec": "8:2", "proxy_listen": 8000} trailing junk)",
       [](Config& c) {
         c.MTU = 1300;
         c.Strategy = "game";
         c.FEC = "8:2";
         c.ProxyListen = 8000;
       }},
      {"null", [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Config want = base;
    c.change(want);
    // Compares the whole config, so a side effect on a field the row does not mention fails too.
    EXPECT_EQ(merged(c.body), want);
  }
}

// A blank body and one cut off inside an object give different texts, "EOF" and "unexpected EOF".
// A wrong type for a known key refuses the whole body, even for links, which the merge would not
// use.
TEST(ConfigMergeTest, UndecodableBodiesAreRefused) {
  const struct {
    const char* body;
    const char* error;  // "" when only failure matters
  } cases[] = {
      {"", "EOF"},
      {"   \n", "EOF"},
      {R"({"server": "x")", "unexpected EOF"},
      {R"({"port": "47823"})", ""},
      {R"({"system_proxy": "yes"})", ""},
      {R"({"paths": {}})", ""},
      {"[1, 2]", ""},
      {"{bad}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto request = decodeConfigRequest(c.body);
    ASSERT_FALSE(request.has_value());
    // The exact text is compared only where the row gives one; the other rows just need some
    // message.
    if (c.error[0] != '\0') {
      EXPECT_EQ(request.error().text(), c.error);
    }
    EXPECT_FALSE(request.error().text().empty());
  }
}

TEST(ConfigNeedsRestartTest, WhichChangesReconnect) {
  const Config base = stored();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    bool restart;
    bool live;
  };
  // No row expects both a restart and a live change, and the last two expect neither. Server names
  // are compared with case, so "Relay.example" against "relay.example" reconnects. The row that
  // clears the links goes from one link to none, which is a real change, unlike the pair after the
  // loop.
  const Case cases[] = {
      {"nothing", [](Config&) {}, false, false},
      {"server", [](Config& c) { c.Server = "Relay.example"; }, true, false},
      {"port", [](Config& c) { c.Port = 1; }, true, false},
      {"psk", [](Config& c) { c.PSK = "x"; }, true, false},
      {"slot", [](Config& c) { c.Slot = 3; }, true, false},
      {"fec", [](Config& c) { c.FEC = "off"; }, true, false},
      {"mode", [](Config& c) { c.Mode = "proxy"; }, true, false},
      {"proxy_direct", [](Config& c) { c.ProxyDirect = true; }, true, false},
      {"proxy_listen", [](Config& c) { c.ProxyListen = 1; }, true, false},
      {"link field", [](Config& c) { (*c.Paths)[0].Gateway = "10.0.0.1"; }, true, false},
      {"link count", [](Config& c) { c.Paths->push_back(PathConfig{}); }, true, false},
      {"links absent vs empty", [](Config& c) { c.Paths->clear(); }, true, false},
      {"rule", [](Config& c) { c.AppRules.push_back(AppRule{"a.exe", 1}); }, true, false},
      {"mtu", [](Config& c) { c.MTU = 1400; }, false, true},
      {"strategy", [](Config& c) { c.Strategy = "game"; }, false, true},
      {"system_proxy", [](Config& c) { c.SystemProxy = false; }, false, true},
      {"bond_fallback_proxy", [](Config& c) { c.BondFallbackProxy = false; }, false, true},
      {"auto_stop", [](Config& c) { c.AutoStop = false; }, false, true},
      {"proxy_port", [](Config& c) { c.ProxyPort = 9; }, false, false},
      {"auto_connect", [](Config& c) { c.AutoConnect = true; }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config next = base;
    c.change(next);
    EXPECT_EQ(configNeedsRestart(base, next), c.restart);
    EXPECT_EQ(configChangesLive(base, next), c.live);
  }
  // No list and an empty list hold the same (no) links.
  Config none = base;
  // Paths is optional: reset() leaves no list at all, while the other config holds a list of
  // length zero.
  none.Paths.reset();
  Config empty = base;
  empty.Paths = std::vector<PathConfig>{};
  EXPECT_FALSE(configNeedsRestart(none, empty));
}

TEST(ConfigToMapTest, RecordKeysAsAMap) {
  const auto map = configToMap(stored());
  ASSERT_TRUE(map.is_object());
  EXPECT_EQ(map["server"], "relay.example");
  EXPECT_EQ(map["port"], 47900);
  EXPECT_EQ(map["paths"][0]["local_ip"], "10.0.0.2");
  // stored() sets no rules, and the key is then left out of the map; auto_connect is present
  // although stored() does not set it either.
  EXPECT_FALSE(map.contains("app_rules"));
  EXPECT_TRUE(map.contains("auto_connect"));
}

}  // namespace
}  // namespace korvane
