// The dashboard window as the desktop client starts it, with a fake browser
// on PATH that records how it was started and "closes its window" (exits)
// when the test says so: the exact switches and profile, the client ending
// about 2 s after the window went away, the hand-over of a second start to
// the running instance's dashboard, and, when elevated, the browser started
// as the desktop user.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/build_dir.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The fake browser: writes its arguments (one a line) and its user id into
// $FAKE_DIR, then runs until $FAKE_DIR/close appears.
constexpr const char* kFakeBrowser = R"(#!/bin/sh
id -u > "$FAKE_DIR/uid"
n=$(date +%s%N)
printf '%s\n' "$@" > "$FAKE_DIR/args.$n.tmp" && mv "$FAKE_DIR/args.$n.tmp" "$FAKE_DIR/args.$n"
while [ ! -e "$FAKE_DIR/close" ]; do sleep 0.05; done
exit 0
)";

class fakeDesktop {
 public:
  fakeDesktop() {
    const fs::path root = dir_.path();
    fs::create_directories(root / "bin");
    fs::create_directories(root / "fake");
    fs::create_directories(root / "home" / "run");
    testing::writeFile(root / "bin" / "chromium", kFakeBrowser);
    // Open to every user: the client may run as nobody, or start the browser
    // as nobody when it runs elevated.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ::chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0755);
    }
    ::chmod(root.c_str(), 0777);
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path fake() const { return dir_.path() / "fake"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  // Argument lists of the browsers started so far, oldest first.
  std::vector<std::vector<std::string>> starts() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fake())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("args.", 0) == 0 && name.find(".tmp") == std::string::npos) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<std::vector<std::string>> out;
    for (const auto& f : files) {
      std::vector<std::string> args;
      std::string text = testing::readFile(f);
      size_t start = 0;
      for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        args.push_back(text.substr(start, nl - start));
      }
      out.push_back(args);
    }
    return out;
  }
  bool waitStarts(size_t count, std::chrono::seconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (starts().size() >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void closeWindows() const { testing::writeFile(fake() / "close", ""); }

 private:
  testing::TempDir dir_;
};

class client {
 public:
  // `asUser`: run the client as that uid (through setpriv) when we are root.
  client(const fakeDesktop& desk, std::vector<std::string> args, std::vector<std::string> extraEnv,
         int asUser = -1) {
    std::vector<std::string> argv;
    if (asUser >= 0) {
      argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(asUser), "--regid=" + std::to_string(asUser),
              "--clear-groups", "--"};
    }
    argv.push_back(testing::buildDir() + "/src/korvane");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{
        "HOME=" + desk.home().string(),
        "XDG_CONFIG_HOME=" + (desk.home() / "config").string(),
        "XDG_DATA_HOME=" + (desk.home() / "data").string(),
        "XDG_RUNTIME_DIR=" + (desk.home() / "run").string(),
        "PATH=" + desk.bin().string() + ":/usr/bin:/bin",
        "FAKE_DIR=" + desk.fake().string(),
    };
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> rawArgs;
    for (auto& a : argv) rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);
    std::vector<char*> rawEnv;
    for (auto& e : env) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);
    if (posix_spawn(&pid_, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdout_ = out[0];
  }
  ~client() {
    if (pid_ > 0 && exitCode_ < -1) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  // The dashboard port from the start-up line, or 0.
  int dashboardPort(std::chrono::seconds limit) {
    std::string text;
    const auto deadline = Clock::now() + limit;
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    std::smatch m;
    const std::string line = text.substr(0, text.find('\n'));
    if (!std::regex_match(line, m, std::regex(R"(^KorVane Cloud \S+ - dashboard: http://127\.0\.0\.1:(\d+)$)"))) return 0;
    return std::stoi(m[1]);
  }

  // The exit code once the process has ended within `limit`; -1 on a signal,
  // -2 when it is still running.
  int waitExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int exitCode_ = -2;
};

int somePort() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  return 40000 + static_cast<int>(rng() % 15000);
}

std::vector<std::string> expectedSwitches(int port, const fs::path& profile) {
  return {
      "--app=http://127.0.0.1:" + std::to_string(port),
      "--user-data-dir=" + profile.string(),
      "--window-size=1300,982",
      "--window-position=110,60",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-features=Translate,msHubApps,msEdgeIdentityFeatures",
      "--disable-background-networking",
  };
}

// As root the client runs as nobody here: a desktop client runs as its user.
int desktopUid() { return ::geteuid() == 0 ? 65534 : -1; }

TEST(WindowProcessTest, OpensTheAppWindowAndEndsAfterItClosed) {
  fakeDesktop desk;
  client first(desk, {"-no-elevate", "-ui-port", std::to_string(somePort())}, {}, desktopUid());
  const int port = first.dashboardPort(20s);
  ASSERT_NE(port, 0);
  ASSERT_TRUE(desk.waitStarts(1, 20s));
  const fs::path profile = desk.home() / "data" / "Korvane" / "jendela";
  EXPECT_EQ(desk.starts()[0], expectedSwitches(port, profile));
  EXPECT_TRUE(fs::is_directory(profile));

  // A second start hands over: it opens the running instance's dashboard
  // (the fake records the same address) and ends.
  client second(desk, {"-no-elevate", "-ui-port", std::to_string(port)}, {}, desktopUid());
  EXPECT_EQ(second.waitExit(20s), 0);
  ASSERT_TRUE(desk.waitStarts(2, 20s));
  EXPECT_EQ(desk.starts()[1][0], "--app=http://127.0.0.1:" + std::to_string(port));

  // Closing the window (the browser exits) ends the idle client after the
  // 2 s grace, without any question.
  std::this_thread::sleep_for(1s);  // at least one look at the live window
  desk.closeWindows();
  const auto closedAt = Clock::now();
  EXPECT_EQ(first.waitExit(20s), 0);
  EXPECT_GE(Clock::now() - closedAt, 2s);
  const std::string log = testing::readFile(desk.home() / "config" / "KorVane" / "korvane.log");
  EXPECT_NE(log.find("dashboard window closed - shutting down KorVane Cloud"), std::string::npos) << log;
  EXPECT_NE(log.find("application exited"), std::string::npos);
}

TEST(WindowProcessTest, ElevatedClientStartsTheBrowserAsTheDesktopUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as an elevated client";
  fakeDesktop desk;
  client elevated(desk, {"-no-elevate", "-ui-port", std::to_string(somePort())}, {"SUDO_UID=65534"});
  ASSERT_NE(elevated.dashboardPort(20s), 0);
  ASSERT_TRUE(desk.waitStarts(1, 20s));
  EXPECT_EQ(testing::readFile(desk.fake() / "uid"), "65534\n");
  std::this_thread::sleep_for(1s);  // at least one look at the live window
  desk.closeWindows();
  EXPECT_EQ(elevated.waitExit(20s), 0);
}

}  // namespace
}  // namespace korvane
