/*
 * Checks how command-line arguments become flags, and how those flags are laid over a stored
 * configuration. Arguments go through parseCommandLine, whose outcome says whether the flags, the
 * error text or the usage text is what matters; overlayFlags then merges the flags into a Config.
 * The helpers that turn a link list into paths, mask the PSK for display and print the version are
 * tested on their own. The tests share no state, and the table-driven ones trace each row so that
 * a failure names its input.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using Outcome = ParsedCommandLine::Outcome;

TEST(CommandLineTest, DefaultsMatchTheHelpTable) {
  ParsedCommandLine p = parseCommandLine({});
  ASSERT_EQ(p.outcome, Outcome::kOk);
  EXPECT_EQ(p.flags.port, 47823);
  EXPECT_EQ(p.flags.slot, 2);
  EXPECT_EQ(p.flags.fec, "10:1");
  EXPECT_EQ(p.flags.uiPort, 7717);
  EXPECT_FALSE(p.flags.autoConnect);
  EXPECT_FALSE(p.flags.modeGiven);
}

// Covers one and two dashes, values given with "=" or as the next argument, and where parsing
// stops. A value may itself begin with a dash: "-psk -x-" yields the PSK "-x-". The zeros in error
// and help rows are placeholders that are not compared.
TEST(CommandLineTest, Syntax) {
  struct Row {
    std::vector<std::string> args;
    Outcome outcome;
    int64_t port;
    int64_t slot;
    bool autoConnect;
    std::string psk;
  } rows[] = {
      {{"-port=47824"}, Outcome::kOk, 47824, 2, false, ""},
      {{"--slot", "3"}, Outcome::kOk, 47823, 3, false, ""},
      {{"--slot=3", "-port", "5"}, Outcome::kOk, 5, 3, false, ""},
      {{"-auto"}, Outcome::kOk, 47823, 2, true, ""},
      {{"-auto=false"}, Outcome::kOk, 47823, 2, false, ""},
      {{"--auto=true", "-psk", "-x-"}, Outcome::kOk, 47823, 2, true, "-x-"},
      // A bare boolean does not eat the next argument.
      {{"-auto", "-slot", "4"}, Outcome::kOk, 47823, 4, true, ""},
      // Parsing stops at the first non-flag; later flags are ignored.
      {{"-slot", "5", "extra", "-port", "1"}, Outcome::kOk, 47823, 5, false, ""},
      {{"-slot", "5", "--", "-port", "1"}, Outcome::kOk, 47823, 5, false, ""},
      {{"-nosuch"}, Outcome::kError, 0, 0, false, ""},
      {{"-port", "abc"}, Outcome::kError, 0, 0, false, ""},
      {{"-port"}, Outcome::kError, 0, 0, false, ""},
      {{"-auto=maybe"}, Outcome::kError, 0, 0, false, ""},
      {{"-h"}, Outcome::kHelp, 0, 0, false, ""},
      {{"--help"}, Outcome::kHelp, 0, 0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    ParsedCommandLine p = parseCommandLine(row.args);
    // A wrong outcome ends the whole test, so the rows after it do not run.
    ASSERT_EQ(p.outcome, row.outcome);
    // Errors and help must both carry the usage text; "-ui-port" stands in for the full list,
    // which has its own test below.
    if (row.outcome != Outcome::kOk) {
      EXPECT_NE(p.usage.find("-ui-port"), std::string::npos);
      continue;
    }
    EXPECT_EQ(p.flags.port, row.port);
    EXPECT_EQ(p.flags.slot, row.slot);
    EXPECT_EQ(p.flags.autoConnect, row.autoConnect);
    EXPECT_EQ(p.flags.psk, row.psk);
  }
}

TEST(CommandLineTest, ErrorsNameTheFlag) {
  EXPECT_EQ(parseCommandLine({"-nosuch"}).error, "flag provided but not defined: -nosuch");
  EXPECT_NE(parseCommandLine({"-port", "abc"}).error.find("-port"), std::string::npos);
}

// Each text has to appear somewhere in the usage, in no set order. The defaults quoted here
// (47823, 2, 10:1, 7717) repeat those in DefaultsMatchTheHelpTable, so changing a default means
// changing both tests.
TEST(CommandLineTest, UsageListsEveryFlagWithHelpAndDefault) {
  std::string usage = parseCommandLine({"-h"}).usage;
  for (const char* text :
       {"-server string", "VPS server IP address", "server UDP port (default 47823)",
        "PSK (must match the server)", "client slot 2-32 (default 2)", "comma separated local adapter IPs",
        "test the server connection without TUN, then exit",
        "round-trip DATA test against a --echo server (packet count)",
        "simulated loss: drop every Nth packet during -loop", "FEC for -loop test: 10:1, 8:2, off (default \"10:1\")",
        "run internal self-tests (no network)", "local dashboard port (default 7717)",
        "startup mode: bond (TUN) or proxy", "connect automatically when the app starts",
        "do not request administrator rights", "do not open the dashboard window", "show version"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

// modeGiven records presence, not value: "-mode=" sets it although the mode is empty.
TEST(CommandLineTest, ModeGivenOnlyWhenPresent) {
  EXPECT_TRUE(parseCommandLine({"-mode", "proxy"}).flags.modeGiven);
  EXPECT_TRUE(parseCommandLine({"-mode="}).flags.modeGiven);
  EXPECT_FALSE(parseCommandLine({"-auto"}).flags.modeGiven);
}

TEST(PathsFromFlagTest, Cases) {
  struct Expect {
    int64_t id;
    std::string name;
    std::string ip;
    int64_t priority;
  };
  struct Row {
    std::string value;
    std::vector<Expect> links;
  } rows[] = {
      {"10.0.0.5, ,192.168.1.9", {{1, "Link 1", "10.0.0.5", 0}, {3, "Link 3", "192.168.1.9", 2}}},
      {" ,10.0.0.2", {{2, "Link 2", "10.0.0.2", 1}}},
      {"  10.0.0.1  ", {{1, "Link 1", "10.0.0.1", 0}}},
      {",,", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    auto links = pathsFromFlag(row.value);
    // Has to be an ASSERT: the loop indexes both lists by the same `i`.
    ASSERT_EQ(links.size(), row.links.size());
    for (size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].ID, row.links[i].id);
      EXPECT_EQ(links[i].Name, row.links[i].name);
      EXPECT_EQ(links[i].LocalIP, row.links[i].ip);
      EXPECT_EQ(links[i].Priority, row.links[i].priority);
      EXPECT_EQ(links[i].Kind, "lan");
      EXPECT_TRUE(links[i].Enabled);
      // The flag carries only addresses, so gateway and interface index stay unset.
      EXPECT_EQ(links[i].Gateway, "");
      EXPECT_EQ(links[i].IfIndex, 0);
    }
  }
}

// Both ways of passing the PSK are masked, while the flag keeps the dashes it was typed with. The
// mask is eight stars for a seven-character value, so it does not give away the length.
TEST(MaskedArgumentsTest, PskNeverInClear) {
  struct Row {
    std::vector<std::string> args;
    std::string shown;
  } rows[] = {
      {{"-auto", "-mode", "proxy"}, "[-auto -mode proxy]"},
      {{"-psk", "s3cret!", "-auto"}, "[-psk ******** -auto]"},
      {{"--psk", "s3cret!"}, "[--psk ********]"},
      {{"-psk=s3cret!"}, "[-psk=********]"},
      {{"--psk=s3cret!", "-slot", "3"}, "[--psk=******** -slot 3]"},
      {{}, "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.shown);
    std::string shown = maskedArgumentList(row.args);
    EXPECT_EQ(shown, row.shown);
    // Searches without the final "!" so that a partly masked value is caught too.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  }
}

// An exact match including the newline, so it holds only on a linux/amd64 build and has to change
// with the version.
TEST(VersionLineTest, NamesTheBuildPlatform) {
  EXPECT_EQ(versionLine(), "KorVane Cloud 3.2.0 (protocol v2, linux/amd64)\n");
}

// The stored port and slot differ from the flag defaults on purpose, so an unwanted override would
// show. Each step starts again from `stored`, so no step depends on the one before.
TEST(OverlayFlagsTest, EachFlagOnlyUnderItsCondition) {
  Config stored;
  stored.Port = 47900;
  stored.Slot = 9;
  stored.Server = "relay.example";
  stored.AutoConnect = false;
  stored.Paths = std::vector<PathConfig>{PathConfig{.ID = 7}};

  Config merged = stored;
  // A flag typed with its default value counts as not given: "-port 47823" leaves the stored 47900
  // in place.
  overlayFlags(parseCommandLine({"-port", "47823", "-slot", "2"}).flags, merged);
  EXPECT_EQ(merged, stored);  // defaults never override stored values

  merged = stored;
  overlayFlags(parseCommandLine({"-port", "47824", "-server", "10.1.1.1", "-psk", "abcdefgh", "-paths",
                                 "10.0.0.2", "-mode", "proxy", "-auto"})
                   .flags,
               merged);
  EXPECT_EQ(merged.Port, 47824);
  EXPECT_EQ(merged.Server, "10.1.1.1");
  EXPECT_EQ(merged.PSK, "abcdefgh");
  EXPECT_EQ(merged.Mode, "proxy");
  EXPECT_TRUE(merged.AutoConnect);
  ASSERT_TRUE(merged.Paths);
  // The flag's links replace the stored list rather than join it: the stored path with ID 7 is
  // gone.
  ASSERT_EQ(merged.Paths->size(), 1u);
  EXPECT_EQ(merged.Paths->front().LocalIP, "10.0.0.2");

  merged = stored;
  // Stored as on first; with the stored false, the check below could not tell "ignored" from
  // "switched off".
  merged.AutoConnect = true;
  overlayFlags(parseCommandLine({"-auto=false"}).flags, merged);
  EXPECT_TRUE(merged.AutoConnect);  // -auto can only switch it on
}

}  // namespace
}  // namespace korvane
