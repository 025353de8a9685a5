// A settings file holding a value that the load keeps but the settings rules
// refuse (a file edited by hand, or written by an older version): nothing of
// it is lost on the way into the engine, the engine connects with none of it
// (not even through the proxy fallback), and a save of the record as the
// engine holds it writes it back whole.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/config_file.h"
#include "engine/config_rules.h"
#include "engine/engine.h"
#include "testing/fake_engine_backends.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::FakeBondBackend;
using testing::FakeProxyBackend;
using testing::readFile;
using testing::TempDir;

// Everything else a user has set, which must come through untouched.
Config userSettings() {
  Config c;
  c.Server = "relay.example";
  c.PSK = "correct-psk-123";
  c.Strategy = "flow";
  c.BondFallbackProxy = true;
  c.AutoConnect = true;
  c.AutoStop = false;
  c.Paths = std::vector<PathConfig>{{3, "eth0", "lan", "10.0.0.5", "10.0.0.1", 2, true, 0}};
  c.AppRules = {{"game.exe", 3}};
  return c;
}

struct RefusedValue {
  const char* name;
  std::function<void(Config&)> set;
  const char* rule;  // the validation text it is refused with
};

const RefusedValue kRefusedValues[] = {
    {"MTU below the range", [](Config& c) { c.MTU = 1100; }, kErrMTURange},
    {"negative MTU", [](Config& c) { c.MTU = -1; }, kErrMTURange},
    {"negative port", [](Config& c) { c.Port = -5; }, kErrPortRange},
    {"port above 65535", [](Config& c) { c.Port = 70000; }, kErrPortRange},
    {"slot 1", [](Config& c) { c.Slot = 1; }, kErrSlotRange},
    {"slot 40", [](Config& c) { c.Slot = 40; }, kErrSlotRange},
    {"FEC with three parity packets", [](Config& c) { c.FEC = "4:3"; }, kErrFEC},
    {"FEC 0:0", [](Config& c) { c.FEC = "0:0"; }, kErrFEC},
};

// The user's settings with the refused value, written as the program writes
// files (PSK protected), and what the load gives back for it.
struct refusedFile {
  TempDir dir;
  fs::path file = dir.path() / "config.json";
  Config want;
  LoadedConfig loaded;

  explicit refusedFile(const RefusedValue& row) {
    want = userSettings();
    row.set(want);
    EXPECT_TRUE(saveConfigFile(file, want));
    loaded = loadConfigFile(file);
  }
};

TEST(RefusedSettingsTest, LoadKeepsTheValueAndEveryOtherSetting) {
  for (const RefusedValue& row : kRefusedValues) {
    SCOPED_TRACE(row.name);
    refusedFile f(row);
    EXPECT_TRUE(f.loaded.loaded);
    EXPECT_EQ(f.loaded.problem, "");
    EXPECT_EQ(f.loaded.config, f.want);
    auto valid = validateConfig(f.loaded.config);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().text(), row.rule);
  }
}

TEST(RefusedSettingsTest, EngineStartsNothingUntilTheValueIsCorrected) {
  for (const RefusedValue& row : kRefusedValues) {
    SCOPED_TRACE(row.name);
    refusedFile f(row);
    // As the desktop start-up hands the loaded record to the engine.
    engine e(f.loaded.config);
    auto bond = std::make_shared<FakeBondBackend>();
    auto proxy = std::make_shared<FakeProxyBackend>();
    e.setBond(bond);
    e.setProxy(proxy);
    std::vector<Config> broughtUp;
    bond->onStart([&](engine& owner, const Config& config) {
      broughtUp.push_back(config);
      return testing::markRunning(owner, config);
    });

    auto refused = e.start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              std::string("the saved settings cannot be used: ") + row.rule + " - correct them in Settings");
    EXPECT_EQ(bond->starts(), 0);
    EXPECT_TRUE(proxy->startedWith().empty()) << "no proxy fallback with refused settings";
    EXPECT_FALSE(e.isRunning());
    EXPECT_FALSE(e.wantsConnection());
    EXPECT_EQ(e.getConfig(), f.want) << "the refused record is kept for the user to correct";

    // Corrected through the rules, it connects with everything else as saved.
    Config corrected = f.want;
    corrected.MTU = kDefaultMTU;
    corrected.Port = kDefaultServerPort;
    corrected.Slot = kDefaultSlot;
    corrected.FEC = kDefaultFEC;
    ASSERT_TRUE(e.setConfig(corrected));
    ASSERT_TRUE(e.start());
    ASSERT_EQ(broughtUp.size(), 1u);
    EXPECT_EQ(broughtUp[0], corrected);
    EXPECT_TRUE(e.isRunning());
    EXPECT_TRUE(e.stop());
  }
}

// The saves that store the engine's record without the rules (app rules while
// another field is out of range, the bring-up's link refresh) write the
// refused value back as the user wrote it: never a default in its place.
TEST(RefusedSettingsTest, SavingTheLoadedRecordWritesItBackWhole) {
  for (const RefusedValue& row : kRefusedValues) {
    SCOPED_TRACE(row.name);
    refusedFile f(row);
    Config next = f.loaded.config;
    next.AppRules.push_back({"browser", -1});
    ASSERT_TRUE(saveConfigFile(f.file, next));
    EXPECT_EQ(readFile(f.file).find("correct-psk-123"), std::string::npos) << "PSK stays protected";
    LoadedConfig again = loadConfigFile(f.file);
    EXPECT_EQ(again.problem, "");
    EXPECT_EQ(again.config, next);
  }
}

}  // namespace
}  // namespace korvane
