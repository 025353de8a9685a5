// Proxy mode in the namespace lab: the korvane client (proxy mode, started
// with -auto from a configuration file in a home of its own) in the client
// namespace, three links, and an HTTP server in the relay namespace. New
// connections spread over the links least busy first; a link that goes dead
// costs new connections one connect time-out, once, and is then tried last.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_runner.h"

extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path buildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
std::string labBinary() {
  if (const char* path = std::getenv("KORVANE_LAB")) return path;
  return (buildDir() / "tools" / "lab" / "korvane-lab").string();
}
std::string clientBinary() { return (buildDir() / "src" / "korvane").string(); }

bool onPath(const std::string& program) {
  auto found = lab::runCommand({"sh", "-c", "command -v " + program}, 5s);
  return found && found->exitCode == 0;
}

// A child in a namespace; SIGTERM, then SIGKILL, when the test ends.
class NsChild {
 public:
  ~NsChild() { stop(); }
  bool start(std::vector<std::string> args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

// "proxy: link eth2 (...) -> ... TCP CONNECTED" lines per link, from `from` on.
std::map<std::string, int> linesPerLink(const std::string& log, size_t from, const std::string& what) {
  std::map<std::string, int> out;
  std::istringstream lines(log.substr(std::min(from, log.size())));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t at = line.find("proxy: link ");
    if (at == std::string::npos || line.find(what) == std::string::npos) continue;
    const size_t start = at + 12;
    out[line.substr(start, line.find(' ', start) - start)]++;
  }
  return out;
}

constexpr int kLinks = 3;

class ProxyLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces";
    for (const auto& binary : {labBinary(), clientBinary()}) {
      if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
    }
    if (!onPath("curl") || !onPath("python3")) GTEST_SKIP() << "needs curl and python3";
    id_ = "p" + std::to_string(getpid() % 1000000);
    char pattern[] = "/tmp/korvane-proxy-lab-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto up = lab::runCommand({labBinary(), "up", "--id", id_, "--links", std::to_string(kLinks), "--rate",
                               "40,40,40", "--delay", "2,2,2"},
                              90s);
    ASSERT_TRUE(up && up->exitCode == 0) << (up ? up->err : up.error().text());
    labUp_ = true;

    fs::create_directories(dir_ / "www");
    {
      std::ofstream blob(dir_ / "www" / "blob", std::ios::binary);
      blob << std::string(1000000, 'k');
    }
    ASSERT_TRUE(server_.start({"ip", "netns", "exec", "kvlab-" + id_ + "-relay", "python3", "-m", "http.server",
                               "8080", "--bind", "10.200.0.2", "--directory", (dir_ / "www").string()},
                              dir_ / "server.out"));

    // No links configured: proxy mode takes the scanned adapters with a gateway.
    const fs::path home = dir_ / "home";
    fs::create_directories(home / ".config" / "KorVane");
    nlohmann::ordered_json config = {{"mode", "proxy"}, {"proxy_listen", 7789}, {"system_proxy", false},
                                     {"auto_connect", true}};
    std::ofstream(home / ".config" / "KorVane" / "config.json") << config.dump();
    log_ = home / ".config" / "KorVane" / "korvane.log";
    ASSERT_TRUE(client_.start({"ip", "netns", "exec", "kvlab-" + id_ + "-client", "env", "HOME=" + home.string(),
                               "XDG_CONFIG_HOME=" + (home / ".config").string(),
                               "XDG_DATA_HOME=" + (home / ".local/share").string(),
                               "XDG_RUNTIME_DIR=" + home.string(), clientBinary(), "-no-browser", "-no-elevate"},
                              dir_ / "client.out"));
    ASSERT_TRUE(waitUntil([&] { return readAll(log_).find("local Proxy active on 127.0.0.1:7789") != std::string::npos; },
                          20s))
        << readAll(log_) << readAll(dir_ / "client.out");
    // Wait for the server inside its own namespace first: a fetch through the
    // proxy before it listens fails on one link and may then succeed on the
    // next, which marks the first as having lost a dial (tried last for 30 s)
    // and skews every spread the tests check.
    ASSERT_TRUE(waitUntil(
        [&] {
          auto out = lab::runCommand({"ip", "netns", "exec", "kvlab-" + id_ + "-relay", "curl", "-s", "--max-time",
                                      "5", "-o", "/dev/null", "-w", "%{http_code}", "http://10.200.0.2:8080/blob"},
                                     10s);
          return out && out->out == "200";
        },
        20s))
        << readAll(dir_ / "server.out");
    ASSERT_EQ(fetch(), "200") << readAll(log_);
  }

  void TearDown() override {
    client_.stop();
    server_.stop();
    if (labUp_) (void)lab::runCommand({labBinary(), "down", "--id", id_}, 30s);
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // One download through the proxy from the client namespace; the HTTP status.
  // `limitRate` (curl's --limit-rate, "" for none) stretches the download.
  std::string fetch(const std::string& limitRate = "") {
    std::vector<std::string> command = {"ip", "netns", "exec", "kvlab-" + id_ + "-client", "curl", "-s", "--max-time",
                                        "40", "--noproxy", "", "--proxy", "socks5://127.0.0.1:7789", "-o", "/dev/null",
                                        "-w", "%{http_code}"};
    if (!limitRate.empty()) command.insert(command.end(), {"--limit-rate", limitRate});
    command.push_back("http://10.200.0.2:8080/blob");
    auto out = lab::runCommand(command, 60s);
    return out ? out->out : "";
  }

  std::string id_;
  fs::path dir_;
  fs::path log_;
  bool labUp_ = false;
  NsChild server_;
  NsChild client_;
};

TEST_F(ProxyLabTest, ConcurrentConnectionsSpreadOverEveryLink) {
  const size_t mark = readAll(log_).size();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  // Each download lasts about two seconds, so all twelve are open at once
  // however slowly the machine starts them: least busy first then spreads
  // them evenly. (Short downloads that end before the next one starts leave
  // every link idle again, and the order alone decides.)
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      if (fetch("500k") == "200") ok++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 12);
  const auto connected = linesPerLink(readAll(log_), mark, "TCP CONNECTED");
  ASSERT_EQ(connected.size(), static_cast<size_t>(kLinks)) << readAll(log_).substr(mark);
  for (const auto& [link, count] : connected) {
    SCOPED_TRACE(link);
    EXPECT_GE(count, 2) << readAll(log_).substr(mark);
    EXPECT_LE(count, 6) << readAll(log_).substr(mark);
  }
}

TEST_F(ProxyLabTest, ADeadLinkCostsOneConnectTimeOutAndIsThenTriedLast) {
  auto dead = lab::runCommand({labBinary(), "set", "--id", id_, "1", "loss=100"}, 30s);
  ASSERT_TRUE(dead && dead->exitCode == 0);
  const size_t mark = readAll(log_).size();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fetch(), "200");
  }
  const std::string log = readAll(log_);
  const auto failed = linesPerLink(log, mark, "TCP FAILED");
  const auto connected = linesPerLink(log, mark, "TCP CONNECTED");
  // Rotation alone would try eth1 first for every third connection.
  EXPECT_LE(failed.count("eth1") ? failed.at("eth1") : 0, 1) << log.substr(mark);
  EXPECT_EQ(connected.count("eth1"), 0u) << log.substr(mark);
  int carried = 0;
  for (const auto& [link, count] : connected) carried += count;
  EXPECT_EQ(carried, 6);
}

}  // namespace
}  // namespace korvane
