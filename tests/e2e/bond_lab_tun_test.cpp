// The whole system in the namespace lab: the korvane client (bond mode, started
// with -auto from a configuration file in a home of its own) in the client
// namespace, connected over three shaped links to korvane-relay in tun mode in
// the relay namespace. TCP and UDP iperf3 runs reach a server on the relay's
// tunnel address; a link that starts losing everything mid-transfer is
// survived; a relay restart is followed by the client's reconnection; and once
// the client stops, the client namespace's routes and links are as before.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_runner.h"
#include "common/task.h"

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
std::string relayBinary() { return (buildDir() / "src" / "korvane-relay").string(); }
std::string clientBinary() { return (buildDir() / "src" / "korvane").string(); }

bool onPath(const std::string& program) {
  auto found = lab::runCommand({"sh", "-c", "command -v " + program}, 5s);
  return found && found->exitCode == 0;
}

// A child process started through `ip netns exec`; SIGTERM then SIGKILL on stop.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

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
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = status;
      return false;
    }
    return true;
  }
  // Returns true when the child exited on its own after SIGTERM (status 0) within `limit`.
  bool stop(std::chrono::milliseconds limit = 15s) {
    if (!running()) return pid_ == -1 && exitStatus_ == 0;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return WIFEXITED(exitStatus_) && WEXITSTATUS(exitStatus_) == 0;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
  int exitStatus_ = -1;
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

constexpr int kLinks = 3;
// What the client says when it was built without the bond-mode backend.
constexpr const char* kNoBondBackend = "bond mode is not available in this build";

class BondLabTunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces and tunnel devices";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    for (const auto& binary : {labBinary(), relayBinary(), clientBinary()}) {
      if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
    }
    if (!onPath("iperf3")) GTEST_SKIP() << "needs iperf3 (scripts/setup.sh installs it)";
    id_ = "t" + std::to_string(getpid() % 1000000);
    clientNs_ = "kvlab-" + id_ + "-client";
    relayNs_ = "kvlab-" + id_ + "-relay";
    char pattern[] = "/tmp/korvane-bond-lab-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto up = lab::runCommand({labBinary(), "up", "--id", id_, "--links", std::to_string(kLinks), "--rate",
                               "20,30,50", "--delay", "5,15,30"},
                              90s);
    ASSERT_TRUE(up && up->exitCode == 0) << (up ? up->err : up.error().text());
    labUp_ = true;
  }

  void TearDown() override {
    client_.stop();
    iperfServer_.stop();
    relay_.stop();
    if (labUp_) (void)lab::runCommand({labBinary(), "down", "--id", id_}, 30s);
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  lab::CommandOutput inClient(std::vector<std::string> args, std::chrono::milliseconds deadline = 20s) {
    args.insert(args.begin(), {"ip", "netns", "exec", clientNs_});
    auto out = lab::runCommand(args, deadline);
    return out.value_or(lab::CommandOutput{});
  }

  std::string snapshot() {
    std::string all;
    for (const auto& what : std::vector<std::vector<std::string>>{
             {"-4", "route", "show", "table", "all"}, {"-4", "rule", "show"}, {"link", "show"}, {"-4", "addr", "show"}}) {
      auto out = inClient([&] {
        std::vector<std::string> a{"ip"};
        a.insert(a.end(), what.begin(), what.end());
        return a;
      }());
      EXPECT_EQ(out.exitCode, 0) << out.err;
      all += out.out;
    }
    return all;
  }

  void startRelay() {
    ASSERT_TRUE(relay_.start({"ip", "netns", "exec", relayNs_, relayBinary(), "-mode", "tun", "-listen", "10.200.0.2",
                              "-psk-file", (dir_ / "psk").string(), "-log", (dir_ / "relay.log").string()},
                             dir_ / "relay.out"));
    ASSERT_TRUE(waitUntil([&] { return readAll(dir_ / "relay.log").find("listening on") != std::string::npos; }, 10s))
        << readAll(dir_ / "relay.log") << readAll(dir_ / "relay.out");
  }

  void writeClientConfig() {
    const fs::path home = dir_ / "home";
    fs::create_directories(home / ".config" / "KorVane");
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 1; i <= kLinks; ++i) {
      const std::string name = "eth" + std::to_string(i);
      auto index = inClient({"cat", "/sys/class/net/" + name + "/ifindex"});
      paths.push_back({{"id", i}, {"name", name}, {"kind", "lan"},
                       {"local_ip", "10.201." + std::to_string(i) + ".2"},
                       {"gateway", "10.201." + std::to_string(i) + ".1"},
                       {"ifindex", std::atoi(index.out.c_str())}, {"enabled", true}, {"priority", 0}});
    }
    nlohmann::ordered_json config = {{"server", "10.200.0.2"}, {"port", 47823}, {"psk", psk_}, {"slot", 2},
                                     {"fec", "10:1"}, {"mtu", 1400}, {"strategy", "auto"}, {"mode", "bond"},
                                     {"proxy_direct", true}, {"proxy_port", 0}, {"proxy_listen", 7789},
                                     {"system_proxy", false}, {"bond_fallback_proxy", false},
                                     {"auto_connect", true}, {"auto_stop", true}, {"paths", paths},
                                     {"app_rules", nlohmann::json::array()}};
    std::ofstream(home / ".config" / "KorVane" / "config.json") << config.dump();
    fs::permissions(home / ".config" / "KorVane" / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  bool tunnelAnswers() { return inClient({"ping", "-c", "1", "-W", "1", "-q", "10.77.0.1"}, 5s).exitCode == 0; }

  // One iperf3 run from the client to the server on 10.77.0.1; its JSON.
  // The iperf3 server renews its listening socket after each test and resets
  // a connection that arrives meanwhile (seen on a busy machine when one run
  // follows another at once): such a run is made again, up to twice.
  // `mayFail`: the caller judges the result itself.
  nlohmann::json iperf(std::vector<std::string> extra, bool mayFail = false) {
    std::vector<std::string> args{"iperf3", "-c", "10.77.0.1", "-J", "--connect-timeout", "5000"};
    args.insert(args.end(), extra.begin(), extra.end());
    for (int attempt = 0;; ++attempt) {
      auto out = inClient(args, 60s);
      auto result = nlohmann::json::parse(out.out, nullptr, false);
      // (iperf3 may exit with 0 after such an error: its JSON tells.)
      const std::string error = result.is_object() && result.contains("error") && result["error"].is_string()
                                    ? result["error"].get<std::string>()
                                    : "";
      const bool resetAtStart = error.find("control message") != std::string::npos &&
                                (!result.contains("intervals") || result["intervals"].empty());
      if (resetAtStart && attempt < 2) {
        std::printf("  iperf3 server busy (%s), again\n", error.c_str());
        std::this_thread::sleep_for(1s);
        continue;
      }
      if (!mayFail) {
        EXPECT_EQ(out.exitCode, 0) << out.out << out.err;
        EXPECT_EQ(error, "") << out.out;
      }
      return result;
    }
  }

  // A number inside an iperf3 result, or `otherwise` when the result lacks it
  // (iperf3 gave an error object or no JSON at all).
  static double numberAt(const nlohmann::json& result, std::initializer_list<const char*> path, double otherwise) {
    const nlohmann::json* at = &result;
    for (const char* key : path) {
      if (!at->is_object() || !at->contains(key)) return otherwise;
      at = &(*at)[key];
    }
    return at->is_number() ? at->get<double>() : otherwise;
  }

  std::string clientLogs() {
    std::string text = readAll(dir_ / "client.out");
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home", fs::directory_options::skip_permission_denied)) {
      if (entry.path().extension() == ".log") text += "\n--- " + entry.path().string() + "\n" + readAll(entry.path());
    }
    return text;
  }

  std::string id_, clientNs_, relayNs_;
  fs::path dir_;
  std::string psk_ = "bond lab tun e2e " + std::to_string(getpid());
  bool labUp_ = false;
  Child relay_, client_, iperfServer_;
};

TEST_F(BondLabTunTest, TrafficLinkLossRelayRestartAndCleanStop) {
  {
    std::ofstream(dir_ / "psk") << psk_ << "\n";
    fs::permissions(dir_ / "psk", fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string before = snapshot();
  startRelay();
  ASSERT_TRUE(iperfServer_.start({"ip", "netns", "exec", relayNs_, "iperf3", "-s", "-B", "10.77.0.1"},
                                 dir_ / "iperf-server.out"));
  writeClientConfig();
  const fs::path home = dir_ / "home";
  ASSERT_TRUE(client_.start({"ip", "netns", "exec", clientNs_, "env", "HOME=" + home.string(),
                             "XDG_CONFIG_HOME=" + (home / ".config").string(),
                             "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                             "XDG_RUNTIME_DIR=" + home.string(), clientBinary(), "-auto", "-no-browser", "-no-elevate"},
                            dir_ / "client.out"));
  bool answered = waitUntil(
      [&] { return tunnelAnswers() || clientLogs().find(kNoBondBackend) != std::string::npos; }, 45s);
  ASSERT_EQ(clientLogs().find(kNoBondBackend), std::string::npos) << "the client lost its bond-mode backend";
  ASSERT_TRUE(answered) << clientLogs() << readAll(dir_ / "relay.log");

  // TCP and UDP through the tunnel.
  auto tcp = iperf({"-t", "3"});
  const double tcpMbit = numberAt(tcp, {"end", "sum_received", "bits_per_second"}, 0) / 1e6;
  EXPECT_GT(tcpMbit, 5.0) << tcp.dump();
  auto udp = iperf({"-u", "-b", "10M", "-t", "3"});
  const double udpLost = numberAt(udp, {"end", "sum", "lost_percent"}, 100);
  EXPECT_GT(numberAt(udp, {"end", "sum", "packets"}, 0), 0) << udp.dump();
  EXPECT_LT(udpLost, 10.0) << udp.dump();
  std::printf("  through the tunnel: TCP %.1f Mbit/s, UDP 10 Mbit/s offered, %.2f%% lost\n", tcpMbit,
              udpLost);

  // Link 1 starts losing everything two seconds into an 8-second transfer:
  // the transfer goes on over the other links and finishes.
  nlohmann::json during;
  auto transfer = safeGo("e2e-iperf", [&] { during = iperf({"-t", "8"}); });
  std::this_thread::sleep_for(2s);
  auto cut = lab::runCommand({labBinary(), "set", "--id", id_, "1", "loss=100"}, 20s);
  ASSERT_TRUE(cut && cut->exitCode == 0) << (cut ? cut->err : cut.error().text());
  transfer.wait();
  const double cutMbit = numberAt(during, {"end", "sum_received", "bits_per_second"}, 0) / 1e6;
  EXPECT_GT(cutMbit, 1.0) << during.dump();
  EXPECT_TRUE(tunnelAnswers());
  std::printf("  with link 1 cut after 2 s: TCP %.1f Mbit/s\n", cutMbit);
  auto restore = lab::runCommand({labBinary(), "set", "--id", id_, "1", "loss=0"}, 20s);
  ASSERT_TRUE(restore && restore->exitCode == 0);

  // The relay goes away and comes back: the client's supervisor reconnects.
  iperfServer_.stop();
  EXPECT_TRUE(relay_.stop()) << readAll(dir_ / "relay.log");
  std::this_thread::sleep_for(2s);
  startRelay();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return tunnelAnswers(); }, 60s)) << clientLogs() << readAll(dir_ / "relay.log");
  std::printf("  reconnected %.1f s after the relay came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count());
  // iperf3 binds the relay's tunnel address, which exists again only now.
  ASSERT_TRUE(iperfServer_.start({"ip", "netns", "exec", relayNs_, "iperf3", "-s", "-B", "10.77.0.1"},
                                 dir_ / "iperf-server.out"));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(client_.running());
  // The iperf3 server was restarted with the relay: give it a few tries.
  double afterBits = 0;
  for (int attempt = 0; attempt < 3 && afterBits <= 0; ++attempt) {
    auto after = iperf({"-t", "2"}, true);
    afterBits = numberAt(after, {"end", "sum_received", "bits_per_second"}, 0);
    if (afterBits <= 0) std::this_thread::sleep_for(1s);
  }
  EXPECT_GT(afterBits, 1e6);

  // The client stops in order and leaves the namespace as it found it.
  EXPECT_TRUE(client_.stop(20s)) << clientLogs();
  EXPECT_EQ(snapshot(), before) << clientLogs();
}

}  // namespace
}  // namespace korvane
