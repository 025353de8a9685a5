/*
 * Checks how the relay's arguments and environment turn into a relayConfig, a refusal, or a
 * request for help or the version. The tests go through parse, which puts a map in place of the
 * process environment, so a key set on the host cannot change a result. The action in cl.what
 * comes first: the configuration matters when it is run, the message when it is error.
 */
#include "relay/relay_config.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/temp_dir.h"

namespace korvane {
namespace {

relayCommandLine parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  // The pointers handed out lead into env, which lives until parse returns. A missing name gives
  // nullptr, as getenv does, so unset and empty stay distinct.
  return parseRelayCommandLine(args, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(RelayConfigTest, DefaultsWithAPskFromTheEnvironment) {
  auto cl = parse({}, {{"KORVANE_RELAY_PSK", "from-env"}});
  ASSERT_EQ(cl.what, relayCommandLine::action::run) << cl.message;
  const relayConfig& c = cl.config;
  EXPECT_EQ(c.listen, "0.0.0.0");
  EXPECT_EQ(c.port, 47823);
  EXPECT_EQ(c.psk, "from-env");
  EXPECT_EQ(c.pskSource, "KORVANE_RELAY_PSK");
  EXPECT_EQ(c.minSlot, 2);
  EXPECT_EQ(c.maxSlot, 32);
  EXPECT_EQ(c.mode, relayMode::echo);
  EXPECT_EQ(c.fecK, 10);
  EXPECT_EQ(c.fecP, 1);
  // The notice is version, URL and message joined by newlines. Both separators stay when the last
  // two are empty.
  EXPECT_EQ(noticeTextOf(c), "3.2.0\n\n");
}

TEST(RelayConfigTest, PskComesFromExactlyOneSource) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "lf", "secret-one\n");
  testing::writeFile(dir.path() / "crlf", "secret-two\r\n");
  // The spaces show that the key is not trimmed, and the second newline that just one is removed.
  testing::writeFile(dir.path() / "inner", " spaced \n\n");
  testing::writeFile(dir.path() / "empty", "\n");
  const std::string lf = (dir.path() / "lf").string();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string psk;  // empty: refused
  };
  // Sources are not ranked: the file together with the flag or the environment is an error, not an
  // override. A source that yields an empty key is refused like a missing one.
  const Case cases[] = {
      {"file, newline dropped", {"-psk-file", lf}, {}, "secret-one"},
      {"file, CRLF dropped", {"-psk-file", (dir.path() / "crlf").string()}, {}, "secret-two"},
      {"file, only one newline dropped", {"-psk-file", (dir.path() / "inner").string()}, {}, " spaced \n"},
      {"flag", {"-psk", "on-the-line"}, {}, "on-the-line"},
      {"none", {}, {}, ""},
      {"file and flag", {"-psk-file", lf, "-psk", "x"}, {}, ""},
      {"file and environment", {"-psk-file", lf}, {{"KORVANE_RELAY_PSK", "y"}}, ""},
      {"missing file", {"-psk-file", (dir.path() / "nope").string()}, {}, ""},
      {"empty file", {"-psk-file", (dir.path() / "empty").string()}, {}, ""},
      {"empty flag", {"-psk", ""}, {}, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto cl = parse(row.args, row.env);
    if (row.psk.empty()) {
      EXPECT_EQ(cl.what, relayCommandLine::action::error);
      EXPECT_FALSE(cl.message.empty());
    } else {
      ASSERT_EQ(cl.what, relayCommandLine::action::run) << cl.message;
      EXPECT_EQ(cl.config.psk, row.psk);
    }
    // The message never carries the secret.
    EXPECT_EQ(cl.message.find("secret"), std::string::npos);
  }
}

TEST(RelayConfigTest, RefusesSettingsThatCannotWork) {
  // Some rows fail on a single value and others on a combination: 9 and 8 are each valid slots,
  // but the minimum would exceed the maximum. "10:1x" shows that trailing text after a number is
  // not ignored.
  const std::vector<std::vector<std::string>> bad = {
      {"-port", "70000"},
      {"-listen", "relay.example"},
      {"-min-slot", "1"},
      {"-max-slot", "255"},
      {"-min-slot", "9", "-max-slot", "8"},
      {"-mode", "bridge"},
      {"-fec", "4:3"},
      {"-fec", "17:1"},
      {"-fec", "10:1x"},
      {"-fec", "abc"},
      {"-readers", "0"},
      {"-tun-subnet", "10.77.0.0"},
      {"-tun-name", "a-name-longer-than-15"},
      {"-notice-version", ""},
      {"-notice-message", "two\nlines"},
      {"-update-url", "https://x/\r"},
      {"-bogus"},
      {"stray"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    std::vector<std::string> withPsk = args;
    // A valid key goes in first; without one every row would be refused for the missing key and
    // prove nothing about its own setting.
    withPsk.insert(withPsk.begin(), {"-psk", "k"});
    EXPECT_EQ(parse(withPsk).what, relayCommandLine::action::error);
  }
}

TEST(RelayConfigTest, FecSettingsAndTheNotice) {
  // 254 is the highest slot accepted, next to the refused 255 in the table above.
  auto cl = parse({"-psk", "k", "-fec", "8:2", "-notice-version", "3.3.0", "-update-url", "https://u/",
                   "-notice-message", "please update", "-mode", "tun", "-min-slot", "5", "-max-slot", "254"});
  ASSERT_EQ(cl.what, relayCommandLine::action::run) << cl.message;
  EXPECT_EQ(cl.config.fecK, 8);
  EXPECT_EQ(cl.config.fecP, 2);
  EXPECT_EQ(cl.config.mode, relayMode::tun);
  EXPECT_EQ(noticeTextOf(cl.config), "3.3.0\nhttps://u/\nplease update");
  auto off = parse({"-psk", "k", "-fec", "off"});
  // Off is stored as fecK 0 rather than in a separate flag.
  EXPECT_EQ(off.config.fecK, 0);
  EXPECT_EQ(off.config.maxClockSkewSeconds, 600);
  EXPECT_EQ(parse({"-psk", "k", "-max-clock-skew", "30"}).config.maxClockSkewSeconds, 30);
  // The skew must be positive and at most a day: 86401 is 24 * 3600 + 1 seconds.
  for (const char* bad : {"0", "86401", "-5"}) {
    EXPECT_EQ(parse({"-psk", "k", "-max-clock-skew", bad}).what, relayCommandLine::action::error) << bad;
  }
  // Version and help are answered without a key, which a run requires.
  EXPECT_EQ(parse({"-version"}).what, relayCommandLine::action::version);
  EXPECT_EQ(parse({"-h"}).what, relayCommandLine::action::help);
}

}  // namespace
}  // namespace korvane
