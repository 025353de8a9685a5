// The desktop client as a process: start-up with temporary folders, the
// dashboard line, driving the API, hand-over to a live instance, and shutdown
// by the quit endpoint and by SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop.h"
#include "engine/config_file.h"
#include "testing/build_dir.h"
#include "testing/http_raw.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace korvane {
namespace {

using testing::httpExchange;
using testing::rawRequest;

// A client process with its own HOME and XDG folders; killed if still alive
// when the object goes away.
class clientProcess {
 public:
  clientProcess(const std::filesystem::path& home, const std::vector<std::string>& args) {
    std::vector<std::string> argv{testing::buildDir() + "/src/korvane"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env{
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_RUNTIME_DIR=" + (home / "run").string(),
        "PATH=/usr/bin:/bin",
    };
    std::filesystem::create_directories(home / "run");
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
  ~clientProcess() {
    if (pid_ > 0 && exitCode_ < -1) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  bool started() const { return pid_ > 0; }

  // The first line written to standard output within `limit`, or "".
  std::string firstLine(std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  // The exit code once the process has ended within `limit`; -1 on a signal,
  // -2 when it is still running.
  int waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -2;
  }

  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int exitCode_ = -2;
};

bool somethingListensOn(int port) {
  const int fd = testing::connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A dashboard port whose whole hand-over range is quiet: a client started on
// it hands over to any live dashboard within kDashboardPortRange ports above
// (and quits without serving), which tests running beside this one may have.
// A busy machine gets the last port tried rather than a test that never ends.
int somePort() {
  std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  int port = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    port = 40000 + static_cast<int>(rng() % 15000);
    bool quiet = true;
    for (int p = port; p < port + kDashboardPortRange && quiet; ++p) quiet = !somethingListensOn(p);
    if (quiet) break;
  }
  return port;
}

struct dashboard {
  int port = 0;
  std::string key;

  testing::rawReply call(const std::string& method, const std::string& path, const std::string& body = "") const {
    rawRequest r;
    r.method = method;
    r.path = path;
    r.host = "127.0.0.1:" + std::to_string(port);
    r.key = key;
    r.body = body;
    return httpExchange(port, r.text());
  }
};

// Reads the dashboard address from the start-up line and the key from the page.
dashboard connect(clientProcess& client) {
  dashboard d;
  const std::string line = client.firstLine(std::chrono::seconds(20));
  std::smatch m;
  const std::regex pattern(R"(^KorVane Cloud 3\.2\.0 - dashboard: http://127\.0\.0\.1:(\d+)$)");
  EXPECT_TRUE(std::regex_match(line, m, pattern)) << line;
  if (m.empty()) return d;
  d.port = std::stoi(m[1]);
  rawRequest r;
  r.host = "127.0.0.1:" + std::to_string(d.port);
  const std::string page = httpExchange(d.port, r.text()).body;
  const std::regex meta(R"re(<meta name="pkey" content="([A-Za-z0-9]{32})">)re");
  std::smatch k;
  EXPECT_TRUE(std::regex_search(page, k, meta));
  if (!k.empty()) d.key = k[1];
  return d;
}

TEST(DesktopProcessTest, ServesHandsOverAndQuits) {
  testing::TempDir home;
  const int uiPort = somePort();
  clientProcess first(home.path(), {"-no-browser", "-no-elevate", "-ui-port", std::to_string(uiPort),
                                    "-psk", "flag-secret-1"});
  ASSERT_TRUE(first.started());
  const dashboard d = connect(first);
  ASSERT_NE(d.port, 0);
  ASSERT_GE(d.port, uiPort);
  ASSERT_LT(d.port, uiPort + 20);
  ASSERT_EQ(d.key.size(), 32u);

  const auto state = nlohmann::json::parse(d.call("GET", "/api/state").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(state["running"], false);

  const auto saved = d.call("POST", "/api/config", R"({"server": "relay.example", "mode": "proxy"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const auto config = nlohmann::json::parse(d.call("GET", "/api/config").body, nullptr, false);
  EXPECT_EQ(config["server"], "relay.example");
  EXPECT_EQ(config["psk"], "flag-secret-1");  // the flag laid over the loaded file
  const std::string file = testing::readFile(home.path() / "config/KorVane/config.json");
  EXPECT_NE(file.find("relay.example"), std::string::npos);
  EXPECT_EQ(file.find("flag-secret-1"), std::string::npos) << "the key is stored protected";

  // A second start finds the first one and ends without serving.
  clientProcess second(home.path(), {"-no-browser", "-no-elevate", "-ui-port", std::to_string(uiPort)});
  EXPECT_EQ(second.waitExit(std::chrono::seconds(20)), 0);

  EXPECT_EQ(d.call("POST", "/api/quit").status, 200);
  EXPECT_EQ(first.waitExit(std::chrono::seconds(10)), 0);

  const std::string log = testing::readFile(home.path() / "config/KorVane/korvane.log");
  EXPECT_NE(log.find("boot: KorVane Cloud 3.2.0 starting (args: [-no-browser -no-elevate -ui-port"),
            std::string::npos);
  EXPECT_EQ(log.find("flag-secret-1"), std::string::npos) << "the -psk value is masked";
  // This build has no version host: the gate says so instead of claiming a pass.
  EXPECT_NE(log.find("boot: official version check disabled in this build"), std::string::npos);
  EXPECT_EQ(log.find("boot: official version check passed"), std::string::npos);
  EXPECT_NE(log.find("boot: dashboard listening on http://127.0.0.1:" + std::to_string(d.port)),
            std::string::npos);
  EXPECT_NE(log.find("boot: live KorVane Cloud already serving 127.0.0.1:" + std::to_string(d.port) +
                     " - opening its dashboard"),
            std::string::npos);
  EXPECT_NE(log.find("application exited"), std::string::npos);
}

TEST(DesktopProcessTest, SigtermShutsDownInOrder) {
  testing::TempDir home;
  clientProcess client(home.path(), {"-no-browser", "-no-elevate", "-ui-port", std::to_string(somePort())});
  ASSERT_TRUE(client.started());
  const dashboard d = connect(client);
  ASSERT_NE(d.port, 0);
  client.signal(SIGTERM);
  EXPECT_EQ(client.waitExit(std::chrono::seconds(10)), 0);
  const std::string log = testing::readFile(home.path() / "config/KorVane/korvane.log");
  EXPECT_NE(log.find("application exited"), std::string::npos);
}

// A hand-edited settings file with an MTU the rules refuse, and auto-connect
// on: the start-up says so in the activity log, auto-connect is refused before
// any bring-up, the file's settings are all kept, and the save that corrects
// the MTU writes a file that keeps the rest, the PSK included.
TEST(DesktopProcessTest, RefusedSettingIsKeptAndNeverConnects) {
  testing::TempDir home;
  const std::filesystem::path file = home.path() / "config/KorVane/config.json";
  std::filesystem::create_directories(file.parent_path());
  testing::writeFile(file, R"({"server": "203.0.113.7", "psk": "file-psk-12345", "mtu": 1100,
    "strategy": "flow", "auto_connect": true, "bond_fallback_proxy": false, "system_proxy": false})");
  clientProcess client(home.path(), {"-no-browser", "-no-elevate", "-ui-port", std::to_string(somePort())});
  ASSERT_TRUE(client.started());
  const dashboard d = connect(client);
  ASSERT_NE(d.port, 0);

  const std::filesystem::path logFile = home.path() / "config/KorVane/korvane.log";
  const std::string refused =
      "auto-connect failed: the saved settings cannot be used: MTU must be between 1200 and 1472 - "
      "correct them in Settings";
  const auto logged = [&] { return testing::readFile(logFile).find(refused) != std::string::npos; };
  EXPECT_TRUE(testing::waitUntil(logged)) << testing::readFile(logFile);

  const auto state = nlohmann::json::parse(d.call("GET", "/api/state").body, nullptr, false);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["running"], false);
  bool noticed = false;
  for (const auto& entry : state["logs"]) {
    noticed = noticed || entry["message"].get<std::string>().starts_with(
                             "config: MTU must be between 1200 and 1472 - the setting is kept as saved");
  }
  EXPECT_TRUE(noticed) << state["logs"].dump();
  const auto kept = nlohmann::json::parse(d.call("GET", "/api/config").body, nullptr, false);
  EXPECT_EQ(kept["mtu"], 1100);
  EXPECT_EQ(kept["server"], "203.0.113.7");
  EXPECT_EQ(kept["psk"], "file-psk-12345");

  const auto fixed = d.call("POST", "/api/config", R"({"mtu": 1300})");
  EXPECT_EQ(fixed.status, 200) << fixed.body;
  const LoadedConfig saved = loadConfigFile(file);
  EXPECT_EQ(saved.problem, "");
  EXPECT_EQ(saved.config.MTU, 1300);
  EXPECT_EQ(saved.config.Server, "203.0.113.7");
  EXPECT_EQ(saved.config.PSK, "file-psk-12345");
  EXPECT_EQ(saved.config.Strategy, "flow");
  EXPECT_TRUE(saved.config.AutoConnect);
  EXPECT_FALSE(saved.config.BondFallbackProxy);
  EXPECT_FALSE(saved.config.SystemProxy);
  EXPECT_EQ(testing::readFile(file).find("file-psk-12345"), std::string::npos);

  EXPECT_EQ(d.call("POST", "/api/quit").status, 200);
  EXPECT_EQ(client.waitExit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace korvane
