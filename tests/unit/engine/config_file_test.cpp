/*
 * Checks how config.json is read, written and moved between folders, using real files in a
 * temporary folder wherever files are needed. Loading tests write raw text and compare the result
 * with a default Config plus a few edits; saving tests compare exact bytes or load the file back.
 * A protected PSK depends on a second file, the key beside config.json, so several tests damage,
 * copy or compare that pair. The migration tests use two folders, "Korvane" (old) and "KorVane"
 * (new), whose names differ only in case, so they need a case-sensitive file system.
 */
#include "engine/config_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/config_json.h"
#include "engine/psk_protect.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Gives 0 when stat fails, so a missing file shows up as a failed comparison with 0600. The mask
// drops the file type bits: a regular file's 0100600 becomes 0600.
unsigned modeOf(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The "psk" value exactly as config.json stores it.
std::string storedPsk(const fs::path& file) {
  auto doc = nlohmann::json::parse(readFile(file), nullptr, false);
  return doc.is_object() && doc.contains("psk") ? doc["psk"].get<std::string>() : std::string("<none>");
}

// The exact bytes of a default Config: two-space indent and no newline after the last brace. An
// unset link list is written as null, while an empty rule list leaves out the "app_rules" key
// altogether.
const char* const kDefaultFile = R"({
  "server": "",
  "port": 47823,
  "psk": "",
  "slot": 2,
  "fec": "10:1",
  "mtu": 1280,
  "strategy": "auto",
  "mode": "bond",
  "proxy_direct": true,
  "proxy_port": 0,
  "proxy_listen": 7789,
  "system_proxy": true,
  "bond_fallback_proxy": true,
  "auto_connect": false,
  "auto_stop": true,
  "paths": null
})";

// One file text and its outcome. Each row edits a default Config, so it names only the fields that
// should differ; an empty function means that the defaults are expected unchanged.
struct LoadCase {
  const char* name;
  std::string text;
  bool loaded;
  std::function<void(Config&)> expect;  // applied to the defaults
};

TEST(LoadConfigTest, DefaultsRepairsAndRejections) {
  const LoadCase cases[] = {
      {"only server", R"({"server": "203.0.113.7"})", true,
       [](Config& c) { c.Server = "203.0.113.7"; }},
      {"proxy_direct false is forced on", R"({"proxy_direct": false, "mode": "proxy"})", true,
       [](Config& c) { c.Mode = "proxy"; }},
      {"explicit false switches stay off",
       R"({"system_proxy": false, "bond_fallback_proxy": false, "auto_stop": false})", true,
       [](Config& c) {
         // These switches default to true, so the loader has to tell an explicit false from an
         // absent key, or the user's choice would be lost at the next start.
         c.SystemProxy = false;
         c.BondFallbackProxy = false;
         c.AutoStop = false;
       }},
      // The key matches without regard to case, but the repair looks for the
      // exact quoted key in the text, so the value does not survive.
      {"system_proxy under another case", R"({"System_Proxy": false, "BOND_FALLBACK_PROXY": false})",
       true, [](Config&) {}},
      {"mtu 1400 is reset", R"({"mtu": 1400})", true, [](Config& c) { c.MTU = 1280; }},
      {"mtu 1360 stays", R"({"mtu": 1360})", true, [](Config& c) { c.MTU = 1360; }},
      {"mtu 1100 stays", R"({"mtu": 1100})", true, [](Config& c) { c.MTU = 1100; }},
      {"zero values take defaults",
       R"({"port": 0, "mtu": 0, "slot": 0, "fec": "", "proxy_listen": 0})", true, [](Config&) {}},
      {"out-of-range values load as they are", R"({"port": -5, "slot": 40, "fec": "4:3"})", true,
       [](Config& c) {
         // Loading replaces zero and empty values but does not judge ranges. That is left to
         // validateConfig, which refuses a slot of 33 or a FEC of "4:3", for example.
         c.Port = -5;
         c.Slot = 40;
         c.FEC = "4:3";
       }},
      {"strategy Auto", R"({"strategy": "Auto"})", true, [](Config& c) { c.Strategy = "auto"; }},
      {"strategy latency", R"({"strategy": "latency"})", true,
       [](Config& c) { c.Strategy = "latency"; }},
      {"keys without regard to case", R"({"SERVER": "a.example", "Mtu": 1300, "pAtHs": []})", true,
       [](Config& c) {
         // "paths": [] must give a list that is present but empty, which is not equal to the unset
         // list that null gives.
         c.Server = "a.example";
         c.MTU = 1300;
         c.Paths.emplace();
       }},
      {"later duplicate wins", R"({"server": "first", "Server": "second"})", true,
       [](Config& c) { c.Server = "second"; }},
      {"long s folds to s", "{\"\xC5\xBF" "erver\": \"x\"}", true,
       [](Config& c) { c.Server = "x"; }},
      {"null keeps a scalar and clears a list", R"({"server": null, "port": null, "paths": null})",
       true, [](Config&) {}},
      {"unknown keys ignored", R"({"extra": {"deep": [1, 2.5, "x", null]}, "port": 47900})", true,
       [](Config& c) { c.Port = 47900; }},
      {"links and rules",
       R"({"paths": [{"id": 3, "NAME": "Wi-Fi", "kind": "wifi", "local_ip": "192.168.1.5",
           "gateway": "192.168.1.1", "ifindex": 12, "enabled": true, "priority": 1}],
           "app_rules": [{"match": "game.exe", "path_id": 3}]})",
       true,
       [](Config& c) {
         // The values are matched by position: id, name, kind, local_ip, gateway, ifindex,
         // enabled, priority. Reordering the fields of PathConfig would silently change what these
         // rows mean.
         c.Paths = std::vector<PathConfig>{
             {3, "Wi-Fi", "wifi", "192.168.1.5", "192.168.1.1", 12, true, 1}};
         c.AppRules = {{"game.exe", 3}};
       }},
      {"top-level null", "null", true, [](Config&) {}},
      {"invalid UTF-8 becomes U+FFFD", "{\"server\": \"a\xFF" "b\"}", true,
       [](Config& c) { c.Server = "a\xEF\xBF\xBD" "b"; }},
      {"syntax error", R"({"server": "x",})", false, [](Config&) {}},
      {"empty file", "", false, [](Config&) {}},
      {"trailing garbage", R"({"server": "x"} x)", false, [](Config&) {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, [](Config&) {}},
      {"string for an integer", R"({"server": "kept?", "port": "47823"})", false, [](Config&) {}},
      {"fraction for an integer", R"({"mtu": 1300.0})", false, [](Config&) {}},
      {"integer overflow", R"({"port": 9223372036854775808})", false, [](Config&) {}},
      {"number for a boolean", R"({"auto_stop": 1})", false, [](Config&) {}},
      {"object for the link list", R"({"paths": {}})", false, [](Config&) {}},
      {"number for a link", R"({"paths": [1]})", false, [](Config&) {}},
      {"top-level array", "[]", false, [](Config&) {}},
  };
  for (const LoadCase& row : cases) {
    SCOPED_TRACE(row.name);
    // A new folder for each row keeps any file made for one row from affecting the next.
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    writeFile(file, row.text);
    LoadedConfig got = loadConfigFile(file);
    Config want;
    row.expect(want);
    EXPECT_EQ(got.loaded, row.loaded);
    // Compared for rejected files as well: a file is taken whole or not at all. In the row "string
    // for an integer" the server "kept?" is valid and comes before the bad port, yet the result
    // must be the plain defaults.
    EXPECT_EQ(got.config, want);
  }
}

// A missing file looks the same to the caller as a rejected one: loaded is false and the config is
// still usable.
TEST(LoadConfigTest, MissingFileGivesDefaults) {
  TempDir dir;
  LoadedConfig got = loadConfigFile(dir.path() / "config.json");
  EXPECT_FALSE(got.loaded);
  EXPECT_EQ(got.config, Config{});
}

TEST(SaveConfigTest, DefaultRecordMatchesTheFileFormat) {
  TempDir dir;
  // The KorVane folder does not exist yet, so the save has to create it before it can write the
  // file.
  const fs::path file = dir.path() / "KorVane" / "config.json";
  ASSERT_TRUE(saveConfigFile(file, Config{}));
  EXPECT_EQ(readFile(file), kDefaultFile);
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(SaveConfigTest, LinksRulesAndEscapesByteForByte) {
  Config c;
  c.Server = "vps<1>&co";
  // encodeConfigFile writes the PSK as it is given. Sealing belongs to saveConfigFile, so this
  // text may appear in the expected output.
  c.PSK = "as stored";
  c.Strategy = "flow";
  c.Paths = std::vector<PathConfig>{
      {1, "Ethernet \"2\"", "lan", "10.0.0.5", "10.0.0.1", 7, true, 0},
      {2, "Wi-Fi\t\u00e9\u2028", "wifi", "", "", 0, false, 1},
  };
  c.AppRules = {{"C:\\Games\\x.exe", 2}};
  const std::string want = R"({
  "server": "vps\u003c1\u003e\u0026co",
  "port": 47823,
  "psk": "as stored",
  "slot": 2,
  "fec": "10:1",
  "mtu": 1280,
  "strategy": "flow",
  "mode": "bond",
  "proxy_direct": true,
  "proxy_port": 0,
  "proxy_listen": 7789,
  "system_proxy": true,
  "bond_fallback_proxy": true,
  "auto_connect": false,
  "auto_stop": true,
  "paths": [
    {
      "id": 1,
      "name": "Ethernet \"2\"",
      "kind": "lan",
      "local_ip": "10.0.0.5",
      "gateway": "10.0.0.1",
      "ifindex": 7,
      "enabled": true,
      "priority": 0
    },
    {
      "id": 2,
      "name": "Wi-Fi\t)"
                           "\u00e9"
                           R"(\u2028",
      "kind": "wifi",
      "local_ip": "",
      "gateway": "",
      "ifindex": 0,
      "enabled": false,
      "priority": 1
    }
  ],
  "app_rules": [
    {
      "match": "C:\\Games\\x.exe",
      "path_id": 2
    }
  ]
})";
  EXPECT_EQ(encodeConfigFile(c), want);

  Config empty;
  empty.Paths.emplace();
  // The closing brace in the search text also shows that no "app_rules" key follows when there are
  // no rules.
  EXPECT_NE(encodeConfigFile(empty).find("\n  \"paths\": []\n}"), std::string::npos);
}

TEST(ConfigJsonTest, StringEscapes) {
  const struct {
    // A std::string keeps its length, which the row with a single NUL byte needs; a plain C string
    // would end there and test the empty string instead.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"bad\xC3", R"("bad\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.in);
    std::string out;
    // The function appends the surrounding quotes too, and out starts empty so that nothing else
    // can be in the comparison.
    appendJsonString(out, row.in);
    EXPECT_EQ(out, row.out);
  }
}

TEST(ConfigJsonTest, CompactFormForTheDashboard) {
  Config c;
  c.AppRules = {{"a", 1}};
  // Passing false gives the same keys in the same order as the file, without spaces or line
  // breaks. "app_rules" is present only because a rule was set.
  EXPECT_EQ(marshalConfig(c, false),
            R"({"server":"","port":47823,"psk":"","slot":2,"fec":"10:1","mtu":1280,)"
            R"("strategy":"auto","mode":"bond","proxy_direct":true,"proxy_port":0,)"
            R"("proxy_listen":7789,"system_proxy":true,"bond_fallback_proxy":true,)"
            R"("auto_connect":false,"auto_stop":true,"paths":null,)"
            R"("app_rules":[{"match":"a","path_id":1}]})");
}

TEST(SaveConfigTest, LoadOfSaveGivesTheRecordBack) {
  // Nearly every field gets a value other than its default, so one that is forgotten in saving or
  // loading falls back and breaks the comparison. ProxyDirect is left alone because loading forces
  // it to true.
  Config full;
  full.Server = "relay.example";
  full.Port = 47900;
  full.PSK = "correct horse <battery> & staple \xE2\x9C\x93";
  full.Slot = 9;
  full.FEC = "8:2";
  full.MTU = 1300;
  full.Strategy = "game";
  full.Mode = "proxy";
  full.ProxyPort = 8080;
  full.ProxyListen = 7790;
  full.SystemProxy = false;
  full.BondFallbackProxy = false;
  full.AutoConnect = true;
  full.AutoStop = false;
  full.Paths = std::vector<PathConfig>{{1, "eth0", "lan", "10.0.0.5", "10.0.0.1", 2, true, 0},
                                       {4, "wlan0", "wifi", "192.168.4.2", "", 0, false, 1}};
  full.AppRules = {{"steam", 4}, {"chrome", 1}};
  // Written as [] and not null, so this checks that an empty list does not come back as an unset
  // one.
  Config emptyList;
  emptyList.Paths.emplace();

  for (const Config& c : {Config{}, full, emptyList}) {
    SCOPED_TRACE(encodeConfigFile(c));
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    ASSERT_TRUE(saveConfigFile(file, c));
    LoadedConfig got = loadConfigFile(file);
    EXPECT_TRUE(got.loaded);
    EXPECT_EQ(got.config, c);
  }
}

TEST(PskProtectionTest, NeverWrittenInClear) {
  TempDir dir;
  const fs::path file = dir.path() / "config.json";
  Config c;
  c.PSK = "hunter2-<&>-secret";
  ASSERT_TRUE(saveConfigFile(file, c));
  const std::string text = readFile(file);
  // The PSK is searched for in pieces because JSON would escape its "<&>". A search for the whole
  // value would find nothing even if it had been stored in clear.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\"psk\": \"enc:v1:"), std::string::npos);

  const fs::path key = dir.path() / kPskKeyFileName;
  // The first save with a PSK creates this key beside config.json. The stored value can be opened
  // only with it, so the two files belong together.
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(loadConfigFile(file).config.PSK, c.PSK);

  // A fresh nonce each time: equal PSKs do not give equal stored values.
  auto a = protectPsk(c.PSK, dir.path());
  auto b = protectPsk(c.PSK, dir.path());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(PskProtectionTest, PlainValueFromAnOlderFileIsProtectedAtTheNextSave) {
  TempDir dir;
  const fs::path file = dir.path() / "config.json";
  // Without the "enc:v1:" prefix the value is taken as a clear PSK and loads as it stands.
  writeFile(file, R"({"server": "10.1.1.1", "psk": "plain-old-psk"})");
  LoadedConfig got = loadConfigFile(file);
  ASSERT_TRUE(got.loaded);
  EXPECT_EQ(got.config.PSK, "plain-old-psk");

  ASSERT_TRUE(saveConfigFile(file, got.config));
  EXPECT_EQ(readFile(file).find("plain-old-psk"), std::string::npos);
  EXPECT_EQ(loadConfigFile(file).config, got.config);
}

TEST(PskProtectionTest, UnopenableValueLoadsEmptyAndKeepsTheRest) {
  // Each function spoils either the key file or the stored value after a good save, so the rows
  // cover both halves of the pair.
  const struct {
    const char* name;
    std::function<void(const fs::path& folder)> damage;
  } cases[] = {
      {"key file gone", [](const fs::path& folder) { fs::remove(folder / kPskKeyFileName); }},
      {"another key", [](const fs::path& folder) {
         // This key has the right length of 32 bytes, so the failure must come from opening the
         // value and not from the size check that "short" fails.
         writeFile(folder / kPskKeyFileName, std::string(32, 'k'));
       }},
      {"key file damaged",
       [](const fs::path& folder) { writeFile(folder / kPskKeyFileName, "short"); }},
      {"value tampered", [](const fs::path& folder) {
         std::string text = readFile(folder / "config.json");
         // "enc:v1:" is 7 characters long, so +10 lands on the fourth character of the encoded
         // part. Swapping in 'A' or 'B' keeps it valid base64, which leaves the changed content as
         // the only reason to refuse it.
         size_t at = text.find("enc:v1:") + 10;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         writeFile(folder / "config.json", text);
       }},
      {"value not base64", [](const fs::path& folder) {
         std::string text = readFile(folder / "config.json");
         // +7 is the first character after the prefix; '*' is not in the base64 alphabet, so
         // decoding itself has to fail.
         size_t at = text.find("enc:v1:") + 7;
         text.insert(at, "*");
         writeFile(folder / "config.json", text);
       }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path file = dir.path() / "config.json";
    Config c;
    c.Server = "10.9.9.9";
    c.PSK = "a-protected-psk";
    ASSERT_TRUE(saveConfigFile(file, c));
    row.damage(dir.path());
    // Read after the damage, since two rows change the stored value and that changed text is what
    // later saves must preserve.
    const std::string sealed = storedPsk(file);
    LoadedConfig got = loadConfigFile(file);
    // Losing the PSK does not reject the file: the other settings are kept and the trouble is
    // reported in problem.
    EXPECT_TRUE(got.loaded);
    EXPECT_EQ(got.config.PSK, "");
    EXPECT_EQ(got.config.Server, "10.9.9.9");
    EXPECT_NE(got.problem.find("PSK could not be opened"), std::string::npos) << got.problem;

    // Saving other settings writes the sealed value back as it was.
    got.config.Server = "10.9.9.10";
    // got.config.PSK is empty at this point. A save that took it literally would erase the sealed
    // value, and restoring the right key file later would no longer help.
    ASSERT_TRUE(saveConfigFile(file, got.config));
    EXPECT_EQ(storedPsk(file), sealed);
    EXPECT_EQ(loadConfigFile(file).config.Server, "10.9.9.10");

    // A new PSK replaces it, or the save fails where the key file is unusable.
    got.config.PSK = "a-new-psk-entered";
    auto saved = saveConfigFile(file, got.config);
    // Only a key file that exists but is unusable blocks a new PSK, and then the old file must
    // stay untouched. With the key file gone, or with another valid key, the save succeeds and the
    // new PSK loads back.
    if (std::string(row.name) == "key file damaged") {
      EXPECT_FALSE(saved.has_value());
      EXPECT_EQ(storedPsk(file), sealed);
    } else {
      ASSERT_TRUE(saved.has_value()) << saved.error().text();
      EXPECT_EQ(loadConfigFile(file).config.PSK, "a-new-psk-entered");
    }
  }
}

TEST(SaveConfigTest, CrashBeforeRenameLeavesThePreviousFile) {
  TempDir dir;
  const fs::path file = dir.path() / "config.json";
  Config before;
  before.Server = "old.example";
  ASSERT_TRUE(saveConfigFile(file, before));
  const std::string oldText = readFile(file);

  Config after;
  after.Server = "new.example";
  // The third argument is a hook that runs before the new text takes the place of config.json.
  // Returning an error from it stops the save at that point, as a crash would, except that cleanup
  // still runs.
  auto crashed =
      saveConfigFile(file, after, []() -> Result<void> { return fail("simulated crash"); });
  ASSERT_FALSE(crashed);
  EXPECT_EQ(readFile(file), oldText);
  // Neither config has a PSK, so no key file was made and config.json should be the only entry.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // config.json only: no temporary file left behind

  // A temporary file left by a real crash changes neither loading nor saving.
  writeFile(dir.path() / "config.json.tmp-AbC123", R"({"server": "half)");
  // The leftover holds cut-off JSON, so reading it by mistake would give the defaults and not
  // "old.example".
  EXPECT_EQ(loadConfigFile(file).config.Server, "old.example");
  ASSERT_TRUE(saveConfigFile(file, after));
  EXPECT_EQ(loadConfigFile(file).config.Server, "new.example");
}

TEST(SaveConfigTest, UnusableFolderIsReportedAndWritesNothing) {
  TempDir dir;
  // A regular file in the middle of the path stops folder creation even for root, which a folder
  // without write permission would not.
  writeFile(dir.path() / "blocker", "a file, not a folder");
  EXPECT_FALSE(saveConfigFile(dir.path() / "blocker" / "KorVane" / "config.json", Config{}));
}

TEST(ConfigPathTest, MigratesFromTheOldFolderOnce) {
  TempDir root;
  const std::string oldText = R"({"server": "from-old-folder"})";
  fs::create_directories(root.path() / "Korvane");
  writeFile(root.path() / "Korvane" / "config.json", oldText);

  // configPathIn does more than build a path: it also copies the old settings if the new folder
  // has none.
  const fs::path path = configPathIn(root.path());
  EXPECT_EQ(path, root.path() / "KorVane" / "config.json");
  EXPECT_EQ(readFile(path), oldText);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(loadConfigFile(path).config.Server, "from-old-folder");

  // Once the new file exists the old one is never copied again.
  writeFile(path, R"({"server": "newer"})");
  // Called for its side effect alone. If it copied again, the server would go back to
  // "from-old-folder".
  configPathIn(root.path());
  EXPECT_EQ(loadConfigFile(path).config.Server, "newer");
}

// The old folder's settings with their PSK, as an older version left them:
// protected with the key file beside them, or in clear from before protection.
TEST(ConfigPathTest, MigrationKeepsThePskUsable) {
  const struct {
    const char* name;
    bool protectedPsk;
  } cases[] = {{"protected PSK and its key", true}, {"PSK in clear", false}};
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    TempDir root;
    const fs::path oldFolder = root.path() / "Korvane";
    Config c;
    c.Server = "203.0.113.7";
    c.PSK = "migrated-psk-42";
    c.Paths = std::vector<PathConfig>{{1, "eth0", "lan", "10.0.0.5", "10.0.0.1", 2, true, 0}};
    // saveConfigFile seals the PSK and leaves a key beside it, while encodeConfigFile writes it in
    // clear, so the two branches produce the two kinds of old folder.
    if (row.protectedPsk) {
      ASSERT_TRUE(saveConfigFile(oldFolder / "config.json", c));
    } else {
      fs::create_directories(oldFolder);
      writeFile(oldFolder / "config.json", encodeConfigFile(c));
    }
    // Taken before the migration, so the last checks can tell whether it or the later save altered
    // the old folder.
    const std::string oldText = readFile(oldFolder / "config.json");
    const std::string oldKey = readFile(oldFolder / kPskKeyFileName);

    const fs::path path = configPathIn(root.path());
    LoadedConfig got = loadConfigFile(path);
    EXPECT_TRUE(got.loaded);
    EXPECT_EQ(got.problem, "");
    EXPECT_EQ(got.config, c);
    // Migration copies the text unchanged: a sealed PSK stays sealed and a clear one stays clear
    // until the next save. The left side is true when the clear text is absent, which should match
    // protectedPsk.
    EXPECT_EQ(readFile(path).find("migrated-psk-42") == std::string::npos, row.protectedPsk);
    const fs::path newKey = path.parent_path() / kPskKeyFileName;
    if (row.protectedPsk) {
      // The key has to travel with the settings, because a sealed value is useless without the key
      // that made it.
      EXPECT_EQ(readFile(newKey), oldKey);
      EXPECT_EQ(modeOf(newKey), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(newKey));
    }

    // Later saves in the new folder keep the PSK usable and leave the old
    // folder as it was.
    got.config.Server = "203.0.113.8";
    ASSERT_TRUE(saveConfigFile(path, got.config));
    EXPECT_EQ(loadConfigFile(path).config, got.config);
    EXPECT_EQ(readFile(path).find("migrated-psk-42"), std::string::npos);
    EXPECT_EQ(readFile(oldFolder / "config.json"), oldText);
    EXPECT_EQ(readFile(oldFolder / kPskKeyFileName), oldKey);
  }
}

// A key file already in the new folder (made by a save that found no
// settings) is never replaced by the old folder's.
TEST(ConfigPathTest, MigrationNeverReplacesAKeyInTheNewFolder) {
  TempDir root;
  Config c;
  c.PSK = "old-folder-psk";
  ASSERT_TRUE(saveConfigFile(root.path() / "Korvane" / "config.json", c));
  const fs::path newFolder = root.path() / "KorVane";
  // Creates a key in the new folder without a config.json, so the migration still has settings to
  // copy but finds a key in its way.
  ASSERT_TRUE(protectPsk("something else", newFolder));
  const std::string newKey = readFile(newFolder / kPskKeyFileName);
  // If both keys were equal, the check after the migration could not tell a kept key from a
  // replaced one.
  ASSERT_NE(newKey, readFile(root.path() / "Korvane" / kPskKeyFileName));

  const fs::path path = configPathIn(root.path());
  EXPECT_EQ(readFile(newFolder / kPskKeyFileName), newKey);
  // The sealed value that does not open is kept, as for any unopenable PSK.
  LoadedConfig got = loadConfigFile(path);
  EXPECT_EQ(got.config.PSK, "");
  EXPECT_NE(got.problem.find("PSK could not be opened"), std::string::npos) << got.problem;
}

// A damaged key never opened the old PSK; copied, it would make every save
// in the new folder fail. It stays behind and a new PSK can be saved.
TEST(ConfigPathTest, MigrationLeavesADamagedKeyBehind) {
  TempDir root;
  const fs::path oldFolder = root.path() / "Korvane";
  Config c;
  c.Server = "203.0.113.7";
  c.PSK = "old-folder-psk";
  ASSERT_TRUE(saveConfigFile(oldFolder / "config.json", c));
  // Overwritten after the save, so the old config.json holds a properly sealed value whose key is
  // no longer usable.
  writeFile(oldFolder / kPskKeyFileName, "short");

  const fs::path path = configPathIn(root.path());
  EXPECT_FALSE(fs::exists(path.parent_path() / kPskKeyFileName));
  LoadedConfig got = loadConfigFile(path);
  EXPECT_EQ(got.config.Server, "203.0.113.7");
  EXPECT_NE(got.problem.find("PSK could not be opened"), std::string::npos) << got.problem;
  got.config.PSK = "a-new-psk-entered";
  // This works because the new folder has no key file at all. A copied "short" key would make the
  // save fail, as in the "key file damaged" row above.
  ASSERT_TRUE(saveConfigFile(path, got.config));
  EXPECT_EQ(loadConfigFile(path).config, got.config);
}

TEST(ConfigPathTest, NothingToMigrate) {
  TempDir root;
  const fs::path path = configPathIn(root.path());
  EXPECT_EQ(path, root.path() / "KorVane" / "config.json");
  // The path is returned even when there is nothing to copy, and asking for it must not create the
  // file.
  EXPECT_FALSE(fs::exists(path));
}

TEST(ConfigPathTest, FollowsTheUserConfigRoot) {
  TempDir root;
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("XDG_CONFIG_HOME", root.path().c_str(), 1);
  Config c;
  c.Server = "via-xdg";
  // saveConfig, loadConfig and configPath take no folder and find it through the environment, so
  // all three must run before the variable is restored.
  saveConfig(c);
  LoadedConfig got = loadConfig();
  const fs::path where = configPath();
  // The variable belongs to the whole process and would affect later tests. One that was unset is
  // removed again, since setting it to an empty string is a different state.
  if (previous != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_EQ(where, root.path() / "KorVane" / "config.json");
  EXPECT_TRUE(got.loaded);
  EXPECT_EQ(got.config.Server, "via-xdg");
}

}  // namespace
}  // namespace korvane
