// A settings file with a value that the load keeps but the rules refuse,
// taken in as the desktop start-up takes it (loaded, then written straight
// into the engine) and then handled through the dashboard's endpoints, whose
// saves go to the real file: Connect is refused, a save that leaves the value
// as it is changes nothing on disk, a rules save keeps it as written, and the
// save that corrects it writes a file that loads back valid with everything
// else kept.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "dashboard/api_server.h"
#include "dashboard/proxy_view.h"
#include "engine/config_file.h"
#include "engine/config_rules.h"
#include "testing/fake_engine_backends.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

Config userSettings() {
  Config c;
  c.Server = "relay.example";
  c.PSK = "correct-psk-123";
  c.Strategy = "flow";
  c.AutoStop = false;
  c.Paths = std::vector<PathConfig>{{3, "eth0", "lan", "10.0.0.5", "10.0.0.1", 2, true, 0}};
  c.AppRules = {{"game.exe", 3}};
  return c;
}

// The engine with fake backends and the dashboard's endpoints over it, called
// in process; settings are saved to `file`.
struct desktopHarness {
  testing::TempDir dir;
  fs::path file = dir.path() / "KorVane" / "config.json";
  std::shared_ptr<testing::FakeBondBackend> bond = std::make_shared<testing::FakeBondBackend>();
  std::shared_ptr<testing::FakeProxyBackend> proxy = std::make_shared<testing::FakeProxyBackend>();
  engine owner;
  neverStartedProxy view;
  std::shared_ptr<Signal> quit = std::make_shared<Signal>();
  std::unique_ptr<apiServer> server;

  desktopHarness() {
    owner.setBond(bond);
    owner.setProxy(proxy);
    apiHooks hooks;
    hooks.saveConfig = [this](const Config& config) { return saveConfigFile(file, config); };
    server = std::make_unique<apiServer>(owner, view, 0, quit, hooks);
  }
  ~desktopHarness() { (void)owner.stop(); }

  // What desktop start-up does with the file.
  LoadedConfig takeIn() {
    LoadedConfig loaded = loadConfigFile(file);
    std::lock_guard lock(owner.mu);
    owner.config = loaded.config;
    return loaded;
  }

  httplib::Response call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Request r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.set_header("Host", "127.0.0.1:" + std::to_string(server->port()));
    r.set_header("X-Korvane-Key", server->token());
    httplib::Response w;
    server->handle(r, w);
    return w;
  }

  Config onDisk() { return loadConfigFile(file).config; }
};

TEST(RefusedSettingsDashboardTest, ConnectIsRefusedAndOnlyTheCorrectingSaveChangesTheValue) {
  const struct {
    const char* name;
    std::function<void(Config&)> refused;
    const char* rule;
    const char* correction;  // the settings request that corrects it
    std::function<void(Config&)> corrected;
  } cases[] = {
      {"MTU", [](Config& c) { c.MTU = 1100; }, kErrMTURange, R"({"mtu": 1300, "strategy": "game"})",
       [](Config& c) { c.MTU = 1300; }},
      {"port", [](Config& c) { c.Port = 70000; }, kErrPortRange, R"({"port": 47900, "strategy": "game"})",
       [](Config& c) { c.Port = 47900; }},
      {"slot", [](Config& c) { c.Slot = 40; }, kErrSlotRange, R"({"slot": 9, "strategy": "game"})",
       [](Config& c) { c.Slot = 9; }},
      {"FEC", [](Config& c) { c.FEC = "4:3"; }, kErrFEC, R"({"fec": "8:2", "strategy": "game"})",
       [](Config& c) { c.FEC = "8:2"; }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    desktopHarness h;
    Config want = userSettings();
    row.refused(want);
    ASSERT_TRUE(saveConfigFile(h.file, want));
    const LoadedConfig loaded = h.takeIn();
    ASSERT_EQ(loaded.config, want);

    // Connect: refused with the rule, and nothing was brought up.
    const auto start = h.call("POST", "/api/start");
    EXPECT_EQ(start.status, 400);
    EXPECT_NE(start.body.find(row.rule), std::string::npos) << start.body;
    EXPECT_EQ(h.bond->starts(), 0);
    EXPECT_TRUE(h.proxy->startedWith().empty());
    EXPECT_FALSE(h.owner.isRunning());

    // A settings save that leaves the value alone is refused; the file and
    // the engine keep what they had.
    const std::string before = readFile(h.file);
    const auto untouched = h.call("POST", "/api/config", R"({"strategy": "game"})");
    EXPECT_EQ(untouched.status, 400);
    EXPECT_EQ(untouched.body, row.rule);
    EXPECT_EQ(readFile(h.file), before);
    EXPECT_EQ(h.owner.getConfig(), want);

    // App rules are saved regardless, with the refused value written back as
    // the user wrote it.
    const auto rules = h.call("POST", "/api/app-rules", R"({"rules": [{"match": " Steam ", "path_id": 3}]})");
    EXPECT_EQ(rules.status, 200) << rules.body;
    want.AppRules = {{"steam", 3}};
    EXPECT_EQ(h.onDisk(), want);

    // The correcting save writes a file that loads back valid, with the
    // change, the rules and the protected PSK kept.
    const auto fixed = h.call("POST", "/api/config", row.correction);
    ASSERT_EQ(fixed.status, 200) << fixed.body;
    row.corrected(want);
    want.Strategy = "game";
    const LoadedConfig after = loadConfigFile(h.file);
    EXPECT_EQ(after.problem, "");
    EXPECT_EQ(after.config, want);
    EXPECT_TRUE(validateConfig(after.config));
    EXPECT_EQ(readFile(h.file).find("correct-psk-123"), std::string::npos);
    EXPECT_EQ(h.owner.getConfig(), want);

    const auto connect = h.call("POST", "/api/start");
    EXPECT_EQ(connect.status, 200) << connect.body;
    EXPECT_EQ(h.bond->starts(), 1);
  }
}

}  // namespace
}  // namespace korvane
