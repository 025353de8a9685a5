// Files written into a user's folder by a process of another user (the
// elevated copy runs as root) stay usable by the user: they belong to the
// folder's owner, and a start that cannot read config.json never saves over
// it. The user's side runs as a child of this test binary under another uid
// (setpriv), since the test itself runs as root.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/config_file.h"
#include "engine/psk_protect.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace korvane {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;
constexpr const char* kChildFile = "KORVANE_OWNER_TEST_FILE";
constexpr const char* kChildExpect = "KORVANE_OWNER_TEST_EXPECT";
constexpr const char* kPsk = "correct horse battery";

uid_t ownerOf(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

bool haveSetpriv() { return std::system("command -v setpriv >/dev/null 2>&1") == 0; }

// Runs the child test below as kUser; its exit code.
int runAsUser(const fs::path& file, const std::string& expect) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args{"setpriv",  "--reuid=4242", "--regid=4242", "--clear-groups", self,
                                "--gtest_filter=ConfigOwnerChild.*"};
  std::vector<std::string> env{std::string(kChildFile) + "=" + file.string(),
                               std::string(kChildExpect) + "=" + expect, "PATH=/usr/bin:/bin"};
  std::vector<char*> rawArgs;
  for (auto& a : args) rawArgs.push_back(a.data());
  rawArgs.push_back(nullptr);
  std::vector<char*> rawEnv;
  for (auto& e : env) rawEnv.push_back(e.data());
  rawEnv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "setpriv", nullptr, nullptr, rawArgs.data(), rawEnv.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user's elevated copy";
    if (!haveSetpriv()) GTEST_SKIP() << "needs setpriv (util-linux) to start the user's side";
    // The user's home: reachable by the user, owned by the user.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
    ASSERT_EQ(::chown(home().c_str(), kUser, kUser), 0);
  }

  fs::path home() const { return dir.path() / "home"; }
  fs::path folder() const { return home() / "KorVane"; }
  fs::path file() const { return folder() / kConfigFileName; }

  testing::TempDir dir;
};

TEST_F(ConfigOwnerTest, FilesWrittenByAnElevatedCopyBelongToTheUser) {
  Config config;
  config.Server = "203.0.113.9";
  config.PSK = kPsk;
  ASSERT_TRUE(saveConfigFile(file(), config).has_value());
  initLogFileIn(folder());
  closeLogFile();
  for (const fs::path& made : {folder(), file(), folder() / kPskKeyFileName, folder() / "korvane.log"}) {
    EXPECT_EQ(ownerOf(made), kUser) << made;
  }
  // The user's next start reads the settings and key, and saves.
  EXPECT_EQ(runAsUser(file(), "kept"), 0);
  EXPECT_NE(testing::readFile(file()).find("198.51.100.4"), std::string::npos) << "the user's save did not land";
}

TEST_F(ConfigOwnerTest, AStartThatCannotReadTheSettingsNeverSavesOverThem) {
  // A root-owned 0600 file, as an earlier elevated run left it.
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder().c_str(), kUser, kUser), 0);
  const std::string before = R"({"server": "203.0.113.9", "port": 40000})";
  testing::writeFile(file(), before);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  ASSERT_EQ(ownerOf(file()), 0u);

  EXPECT_EQ(runAsUser(file(), "unreadable"), 0);
  EXPECT_EQ(testing::readFile(file()), before);
}

// The user's side, started by the tests above; skipped in an ordinary run.
TEST(ConfigOwnerChild, LoadAndSave) {
  const char* path = std::getenv(kChildFile);
  const char* expect = std::getenv(kChildExpect);
  if (path == nullptr || expect == nullptr) GTEST_SKIP() << "runs only as the child of ConfigOwnerTest";
  ASSERT_NE(::geteuid(), 0u);
  const fs::path file = path;
  LoadedConfig loaded = loadConfigFile(file);
  Config changed = loaded.config;
  changed.Server = "198.51.100.4";
  auto saved = saveConfigFile(file, changed);
  if (std::string(expect) == "kept") {
    EXPECT_TRUE(loaded.loaded);
    EXPECT_TRUE(loaded.problem.empty()) << loaded.problem;
    EXPECT_EQ(loaded.config.Server, "203.0.113.9");
    EXPECT_EQ(loaded.config.PSK, kPsk);
    EXPECT_TRUE(saved.has_value()) << saved.error().text();
  } else {
    EXPECT_FALSE(loaded.loaded);
    EXPECT_NE(loaded.problem.find("cannot be read"), std::string::npos) << loaded.problem;
    EXPECT_FALSE(saved.has_value()) << "saved over a file it could not read";
  }
}

}  // namespace
}  // namespace korvane
