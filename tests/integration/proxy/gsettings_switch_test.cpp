// The desktop proxy switch against the real gsettings tool, with the keyfile
// backend in a temporary home so the machine's own settings are never touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "net/command_runner.h"
#include "proxy/gsettings_proxy.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

// Switches the desktop proxy on and off through gsettingsProxy and reads the settings back with
// separate gsettings commands. SetUp redirects the environment first, then writes a known set of
// user values, and expectUsersOwn later compares against exactly those. The file at `saved` links
// the steps: it exists while the proxy is switched on and is gone once the user's values are back.
// A second gsettingsProxy given the same path can therefore undo what an earlier one left.
class GsettingsSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/gsettings", X_OK) != 0) GTEST_SKIP() << "gsettings is not installed";
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
    saved = home.path() / ".config" / "KorVane" / "system-proxy-saved.json";
    // The user's own proxy, which must survive us.
    ASSERT_TRUE(set("org.gnome.system.proxy", "mode", "'auto'"));
    ASSERT_TRUE(set("org.gnome.system.proxy.http", "host", "'corp.example'"));
    ASSERT_TRUE(set("org.gnome.system.proxy.http", "port", "3128"));
    ASSERT_TRUE(set("org.gnome.system.proxy", "ignore-hosts", "['corp.lan']"));
  }
  // Gives the value as gsettings prints it, minus trailing line breaks, so strings keep their
  // quotes ('auto') while numbers are bare (3128). A failed command is passed on as the error,
  // which callers turn into "?" so that the comparison fails.
  Result<std::string> get(const std::string& schema, const std::string& key) {
    auto out = systemCommandRunner().run("gsettings", {"get", schema, key});
    if (!out) return out;
    while (!out->empty() && out->back() == '\n') out->pop_back();
    return out;
  }
  Result<std::string> set(const std::string& schema, const std::string& key, const std::string& value) {
    return systemCommandRunner().run("gsettings", {"set", schema, key, value});
  }
  void expectUsersOwn() {
    EXPECT_EQ(get("org.gnome.system.proxy", "mode").value_or("?"), "'auto'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "host").value_or("?"), "'corp.example'");
    EXPECT_EQ(get("org.gnome.system.proxy.http", "port").value_or("?"), "3128");
    EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts").value_or("?"), "['corp.lan']");
    // SetUp never writes the socks host, yet switching on changes it, so this covers a key the
    // user had left alone.
    EXPECT_EQ(get("org.gnome.system.proxy.socks", "host").value_or("?"), "''");
  }

  testing::TempDir home;
  std::filesystem::path saved;
};

TEST_F(GsettingsSwitchTest, OnPointsEverySchemeAtTheProxyAndOffGivesTheUserTheirsBack) {
  gsettingsProxy desktop(systemCommandRunner(), saved, std::nullopt);
  ASSERT_TRUE(desktop.setSystemProxy("127.0.0.1:7789", true));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode").value_or("?"), "'manual'");
  for (const char* scheme : {"http", "https", "socks"}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(get(std::string("org.gnome.system.proxy.") + scheme, "host").value_or("?"), "'127.0.0.1'");
    EXPECT_EQ(get(std::string("org.gnome.system.proxy.") + scheme, "port").value_or("?"), "7789");
  }
  EXPECT_EQ(get("org.gnome.system.proxy", "ignore-hosts").value_or("?"), kDesktopIgnoreHosts);
  EXPECT_TRUE(std::filesystem::exists(saved));

  // Switching on again (a new start) keeps the values from before the first.
  ASSERT_TRUE(desktop.setSystemProxy("127.0.0.1:7790", true));
  ASSERT_TRUE(desktop.setSystemProxy("127.0.0.1:7790", false));
  expectUsersOwn();
  EXPECT_FALSE(std::filesystem::exists(saved));

  // Off with nothing kept switches the proxy off and nothing else.
  ASSERT_TRUE(desktop.setSystemProxy("127.0.0.1:7790", false));
  // The mode was 'auto' after the restore above, so 'none' comes from this second switch-off,
  // while the host stays as the user had it.
  EXPECT_EQ(get("org.gnome.system.proxy", "mode").value_or("?"), "'none'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host").value_or("?"), "'corp.example'");

  // The refusal must come before anything is saved, or a leftover file would make a later start
  // restore needlessly.
  auto empty = desktop.setSystemProxy("", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "proxy address is empty");
  EXPECT_FALSE(std::filesystem::exists(saved));
}

TEST_F(GsettingsSwitchTest, ARunThatCrashedWhileSwitchedOnIsUndoneAtTheNextStart) {
  {
    gsettingsProxy crashed(systemCommandRunner(), saved, std::nullopt);
    ASSERT_TRUE(crashed.setSystemProxy("127.0.0.1:7789", true));
  }  // no switch-off: the process died
  EXPECT_EQ(get("org.gnome.system.proxy", "mode").value_or("?"), "'manual'");

  // Shares nothing with the first object but the path and the stored settings, as a new process
  // would.
  gsettingsProxy next(systemCommandRunner(), saved, std::nullopt);
  auto restored = next.restoreLeftover();
  ASSERT_TRUE(restored);
  // The Result tells whether the call worked, the bool inside it whether there was anything to
  // restore. The second call below succeeds with false because the first removed the file.
  EXPECT_TRUE(*restored);
  expectUsersOwn();
  EXPECT_FALSE(std::filesystem::exists(saved));
  auto again = next.restoreLeftover();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace korvane
