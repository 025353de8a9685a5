// The gsettings switch against a recording runner: what it reads, keeps and
// writes, and as whom. The real tool is exercised in the integration suite.
#include "proxy/gsettings_proxy.h"

#include <gtest/gtest.h>



namespace korvane {
namespace {

TEST(GsettingsCommand, RunsAsTheInvokingUserOnTheirSessionBus) {
  auto plain = gsettingsCommand(std::nullopt, {"get", "org.gnome.system.proxy", "mode"});
  EXPECT_EQ(plain.first, "gsettings");
  EXPECT_EQ(plain.second, (std::vector<std::string>{"get", "org.gnome.system.proxy", "mode"}));

  // With an invoking user the same arguments run through runuser. The session bus belongs to that
  // user, so its path is built from the numeric id, 1000, while runuser gets the name.
  auto elevated = gsettingsCommand(invokingUser{1000, "ana"}, {"set", "org.gnome.system.proxy", "mode", "'none'"});
  EXPECT_EQ(elevated.first, "runuser");
  EXPECT_EQ(elevated.second,
            (std::vector<std::string>{"-u", "ana", "--", "env", "XDG_RUNTIME_DIR=/run/user/1000",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus", "gsettings", "set",
                                      "org.gnome.system.proxy", "mode", "'none'"}));
}

TEST(GsettingsSaved, RoundTripsAndRefusesKeysItNeverWrites) {
  std::vector<std::pair<gsettingsKey, std::string>> values;
  // Every key the switch may write takes part, with a value containing quotes, so encoding must
  // preserve them unchanged.
  for (const auto& key : desktopProxyKeys()) values.emplace_back(key, "'it''s'");
  auto decoded = decodeSavedProxy(encodeSavedProxy(values));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, values);

  // Saved data is refused as a whole if it is broken JSON, names a key outside desktopProxyKeys,
  // or holds a value that is not a string.
  EXPECT_FALSE(decodeSavedProxy("{"));
  EXPECT_FALSE(decodeSavedProxy(R"({"saved":[{"schema":"org.gnome.desktop.background","key":"picture-uri","value":"'x'"}]})"));
  EXPECT_FALSE(decodeSavedProxy(R"({"saved":[{"schema":"org.gnome.system.proxy","key":"mode","value":1}]})"));
}

TEST(GsettingsOnValues, PointHttpHttpsAndSocksAtTheProxyModeLast) {
  auto values = desktopProxyOnValues("127.0.0.1", 7789);
  ASSERT_EQ(values.size(), 8u);
  // The mode turns the proxy on, so it comes last, when hosts and ports are already in place.
  EXPECT_EQ(values.back().first.key, "mode");
  EXPECT_EQ(values.back().second, "'manual'");
  int hosts = 0;
  for (const auto& [key, value] : values) {
    if (key.key == "host") {
      EXPECT_EQ(value, "'127.0.0.1'");
      ++hosts;
    }
    if (key.key == "port") {
      EXPECT_EQ(value, "7789");
    }
  }
  // The count ensures that the host comparison in the loop really ran, once each for HTTP, HTTPS
  // and SOCKS.
  EXPECT_EQ(hosts, 3);
}

}  // namespace
}  // namespace korvane
