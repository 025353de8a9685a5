// Links and app focus in the namespace lab, with the korvane client in the
// client namespace:
// - the link test, asked through the client's own dashboard, connects to a TCP
//   listener in the relay namespace over every link and reports each link's
//   connect time; a link made dead at the emulator reports its failure;
// - in bond mode, a rule pinning iperf3 to link 2 sends iperf3's traffic over
//   link 2 only (counted at the link emulator).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_runner.h"
#include "common/task.h"
#include "testing/http_raw.h"

// Runs the lab, relay and client programs as child processes and judges them from outside, by
// their output files, dashboard replies and the emulator's byte counters. The fixture builds a
// fresh lab and a temporary directory for each test, and both are found again through the id and
// path it keeps. A test writes the client's configuration first, then starts the client and polls
// until it is ready, because starting a process says nothing about readiness. Teardown stops the
// processes before it removes the namespaces and files they use.
extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Goes up two levels from the running binary, so build/tests/some_test gives build. It does not
// depend on the working directory.
fs::path buildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }
std::string labBinary() {
  // A set KORVANE_LAB replaces the build tree's path; SetUp still checks that the file exists.
  if (const char* path = std::getenv("KORVANE_LAB")) return path;
  return (buildDir() / "tools" / "lab" / "korvane-lab").string();
}
std::string relayBinary() { return (buildDir() / "src" / "korvane-relay").string(); }
std::string clientBinary() { return (buildDir() / "src" / "korvane").string(); }

// The name goes into the shell text as it stands, so pass a plain word. A runner error counts as
// not found.
bool onPath(const std::string& program) {
  auto found = lab::runCommand({"sh", "-c", "command -v " + program}, 5s);
  return found && found->exitCode == 0;
}

// A file that cannot be opened reads as empty text, so pollers may call this before the child has
// created its file.
std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Tests the condition about every 200 ms. The limit does not interrupt a call to done() that is
// under way.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// A child process; SIGTERM then SIGKILL on stop.
class Child {
 public:
  Child() = default;
  // Two copies would hold the same pid, and each would signal and reap it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }
  bool start(std::vector<std::string> args, const fs::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Append mode keeps earlier output when a file is used again. The actions run in the order
    // they are added, so stderr is duplicated from the already redirected stdout.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    // argv points into the strings of args, which is a by-value parameter and so outlives the
    // spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The ip netns exec and env wrappers replace themselves with the program they launch, so this
    // pid ends up as the program's own and stop() signals it directly.
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The pid is unspecified after a failed spawn; -1 makes stop() do nothing.
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }
  // May be called repeatedly, since pid_ is -1 once the child has been reaped. The child gets 150
  // waits of 100 ms, about 15 s, to exit before it is killed.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 150; ++i) {
      // WNOHANG returns 0 while the child still runs, and its pid once it has exited and been
      // reaped.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The comma-separated rates and delays in SetUp, and the tests' indexes 0 to 2, are written for
// this count: change them together.
constexpr int kLinks = 3;

class AppFocusLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp at once and the test body does not run, but TearDown still does, so it
    // must cope with a half-built fixture.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces and tunnel devices";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    for (const auto& binary : {labBinary(), relayBinary(), clientBinary()}) {
      if (!fs::exists(binary)) GTEST_SKIP() << binary << " is not built";
    }
    if (!onPath("iperf3")) GTEST_SKIP() << "needs iperf3 (scripts/setup.sh installs it)";
    // Process 1234567 gives id f234567 and namespace kvlab-f234567-client. The pid keeps test
    // processes running side by side apart.
    id_ = "f" + std::to_string(getpid() % 1000000);
    clientNs_ = "kvlab-" + id_ + "-client";
    relayNs_ = "kvlab-" + id_ + "-relay";
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char pattern[] = "/tmp/korvane-focus-lab-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto up = lab::runCommand({labBinary(), "up", "--id", id_, "--links", std::to_string(kLinks), "--rate",
                               "20,20,20", "--delay", "5,10,15"},
                              90s);
    ASSERT_TRUE(up && up->exitCode == 0) << (up ? up->err : up.error().text());
    // Set only after the lab came up; TearDown takes the lab down only then.
    labUp_ = true;
  }

  void TearDown() override {
    // The client goes first, while the relay and the namespaces are still there for its shutdown.
    client_.stop();
    listener_.stop();
    relay_.stop();
    if (labUp_) (void)lab::runCommand({labBinary(), "down", "--id", id_}, 30s);
    if (!dir_.empty()) {
      // Passing an error_code keeps a failed removal from throwing out of TearDown.
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  lab::CommandOutput inClient(std::vector<std::string> args, std::chrono::milliseconds deadline = 20s) {
    args.insert(args.begin(), {"ip", "netns", "exec", clientNs_});
    auto out = lab::runCommand(args, deadline);
    return out.value_or(lab::CommandOutput{});
  }

  void writeClientConfig(const nlohmann::json& appRules) {
    const fs::path home = dir_ / "home";
    fs::create_directories(home / ".config" / "KorVane");
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 1; i <= kLinks; ++i) {
      const std::string name = "eth" + std::to_string(i);
      // The kernel assigns the interface index, so it is read inside the namespace rather than
      // assumed. atoi stops at the trailing newline.
      auto index = inClient({"cat", "/sys/class/net/" + name + "/ifindex"});
      paths.push_back({{"id", i}, {"name", name}, {"kind", "lan"},
                       {"local_ip", "10.201." + std::to_string(i) + ".2"},
                       {"gateway", "10.201." + std::to_string(i) + ".1"},
                       {"ifindex", std::atoi(index.out.c_str())}, {"enabled", true}, {"priority", i - 1}});
    }
    nlohmann::ordered_json config = {{"server", "10.200.0.2"}, {"port", 47823}, {"psk", psk_}, {"slot", 2},
                                     {"fec", "10:1"}, {"mtu", 1400}, {"strategy", "auto"}, {"mode", "bond"},
                                     {"proxy_direct", true}, {"proxy_port", 0}, {"proxy_listen", 7789},
                                     {"system_proxy", false}, {"bond_fallback_proxy", false},
                                     {"auto_connect", false}, {"auto_stop", true}, {"paths", paths},
                                     {"app_rules", appRules}};
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions are narrowed to the owner; it holds the key.
    std::ofstream(home / ".config" / "KorVane" / "config.json") << config.dump();
    fs::permissions(home / ".config" / "KorVane" / "config.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  // The HOME and XDG variables keep the client's configuration and logs inside the test's
  // directory. The file leaves auto_connect false, so a test that wants the tunnel asks for -auto.
  void startClient(bool autoConnect) {
    const fs::path home = dir_ / "home";
    std::vector<std::string> args = {"ip", "netns", "exec", clientNs_, "env", "HOME=" + home.string(),
                                     "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                     "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                                     "XDG_RUNTIME_DIR=" + home.string(), clientBinary(), "-no-browser", "-no-elevate"};
    if (autoConnect) args.push_back("-auto");
    ASSERT_TRUE(client_.start(args, dir_ / "client.out"));
  }

  // Needs the home directory from writeClientConfig, because the iterator throws when its root is
  // missing.
  std::string clientLogs() {
    std::string text = readAll(dir_ / "client.out");
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "home", fs::directory_options::skip_permission_denied)) {
      if (entry.path().extension() == ".log") text += "\n--- " + entry.path().string() + "\n" + readAll(entry.path());
    }
    return text;
  }

  // The client's dashboard port, once it has printed it.
  int dashboardPort() {
    // Static, so polling does not compile it again each time.
    static const std::regex kUrl(R"(dashboard: http://127\.0\.0\.1:(\d+))");
    std::smatch m;
    // Kept in a variable because the match refers to positions inside this string.
    const std::string out = readAll(dir_ / "client.out");
    return std::regex_search(out, m, kUrl) ? std::stoi(m[1]) : 0;
  }

  // One request to the client's dashboard, made from inside the client namespace.
  testing::rawReply dashboard(int port, const std::string& method, const std::string& path, const std::string& key,
                              const std::string& body = "") {
    testing::rawReply reply;
    // setns moves only the calling thread, so the switch happens inside the task and the test's
    // own thread stays in its namespace. The lambda writes reply by reference; the wait below must
    // come before the return.
    auto task = safeGo("e2e-dashboard", [&] {
      const int fd = ::open(("/run/netns/" + clientNs_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      testing::rawRequest r;
      r.method = method;
      r.path = path;
      r.host = "127.0.0.1:" + std::to_string(port);
      r.key = key;
      r.body = body;
      reply = testing::httpExchange(port, r.text());
    });
    task.wait();
    return reply;
  }

  // Bytes sent towards the relay on each link so far, as the emulator counts them.
  std::vector<uint64_t> upBytes() {
    // Any failure gives an empty vector, so callers check the size before indexing. Index 0 is
    // link 1.
    auto out = lab::runCommand({labBinary(), "status", "--id", id_, "--json"}, 20s);
    std::vector<uint64_t> bytes;
    if (!out || out->exitCode != 0) return bytes;
    auto status = nlohmann::json::parse(out->out, nullptr, false);
    if (status.is_discarded()) return bytes;
    for (const auto& link : status["links"]) bytes.push_back(link["up"]["bytes"].get<uint64_t>());
    return bytes;
  }

  std::string id_, clientNs_, relayNs_;
  fs::path dir_;
  // Goes into the client's configuration and the relay's key file alike; the two must match.
  std::string psk_ = "app focus lab e2e " + std::to_string(getpid());
  bool labUp_ = false;
  Child relay_, client_, listener_;
};

TEST_F(AppFocusLabTest, LinkTestReportsEveryLinkAndADeadOne) {
  // iperf3 serves here merely as something that accepts TCP on port 5201. No relay is started, so
  // the link test does not rest on a tunnel.
  ASSERT_TRUE(listener_.start({"ip", "netns", "exec", relayNs_, "iperf3", "-s", "-p", "5201"}, dir_ / "listener.out"));
  auto dead = lab::runCommand({labBinary(), "set", "--id", id_, "3", "loss=100"}, 20s);
  ASSERT_TRUE(dead && dead->exitCode == 0);
  writeClientConfig(nlohmann::json::array());
  startClient(false);
  ASSERT_TRUE(waitUntil([&] { return dashboardPort() != 0; }, 30s)) << clientLogs();
  const int port = dashboardPort();

  // The page is fetched without a key and carries it in a meta tag; the API requests below send
  // that key.
  const auto page = dashboard(port, "GET", "/", "");
  ASSERT_EQ(page.status, 200) << clientLogs();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"rx(name="pkey" content="([A-Za-z0-9]{32})")rx")));
  const std::string key = m[1];

  const auto start = std::chrono::steady_clock::now();
  const auto reply = dashboard(port, "POST", "/api/link-test", key, R"({"target": "10.200.0.2:5201"})");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto result = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << reply.body;
  EXPECT_EQ(result["target"], "10.200.0.2:5201");
  const auto& links = result["results"];
  // Fatal on purpose, since the checks below index three entries.
  ASSERT_EQ(links.size(), 3u) << reply.body;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(links[i]["link"], "eth" + std::to_string(i + 1));
    EXPECT_EQ(links[i]["local_ip"], "10.201." + std::to_string(i + 1) + ".2");
  }
  EXPECT_TRUE(links[0]["ok"].get<bool>()) << links[0].dump();
  EXPECT_TRUE(links[1]["ok"].get<bool>()) << links[1].dump();
  EXPECT_FALSE(links[2]["ok"].get<bool>());
  // Dropped packets bring no answer at all, so the failure has to be a timeout and not a refusal.
  EXPECT_NE(links[2].value("error", "").find("i/o timeout"), std::string::npos) << links[2].dump();
  std::printf("  link test over the lab: eth1 %.1f ms, eth2 %.1f ms, eth3 (loss 100%%) %s; request took %.2f s\n",
              links[0].value("latency_ms", 0.0), links[1].value("latency_ms", 0.0),
              links[2].value("error", "").c_str(), seconds);

  // Every link wrote its line to the activity log.
  const auto state = dashboard(port, "GET", "/api/state", key);
  // Read back through the JSON reader: the reply escapes ">" as \u003e.
  const std::string stateText = nlohmann::json::parse(state.body, nullptr, false).dump();
  // The texts stop where the measured time or the error begins, as those vary between runs.
  for (const char* line : {"link test: eth1 (10.201.1.2) -> 10.200.0.2:5201 TCP CONNECTED in ",
                           "link test: eth2 (10.201.2.2) -> 10.200.0.2:5201 TCP CONNECTED in ",
                           "link test: eth3 (10.201.3.2) -> 10.200.0.2:5201 TCP FAILED: "}) {
    EXPECT_NE(stateText.find(line), std::string::npos) << line;
  }
}

TEST_F(AppFocusLabTest, RulePinsAProgramToLinkTwoInBondMode) {
  {
    std::ofstream(dir_ / "psk") << psk_ << "\n";
    fs::permissions(dir_ / "psk", fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_TRUE(relay_.start({"ip", "netns", "exec", relayNs_, relayBinary(), "-mode", "tun", "-listen", "10.200.0.2",
                            "-psk-file", (dir_ / "psk").string(), "-log", (dir_ / "relay.log").string()},
                           dir_ / "relay.out"));
  // Waits for the relay's own log line, so that the client does not start ahead of it.
  ASSERT_TRUE(waitUntil([&] { return readAll(dir_ / "relay.log").find("listening on") != std::string::npos; }, 10s));
  // Written in capitals although the program is iperf3, so the rule has to match without regard to
  // case.
  writeClientConfig(nlohmann::json::array({{{"match", "IPERF3"}, {"path_id", 2}}}));
  startClient(true);
  ASSERT_TRUE(waitUntil([&] { return inClient({"ping", "-c", "1", "-W", "1", "-q", "10.77.0.1"}, 5s).exitCode == 0; },
                        45s))
      << clientLogs() << readAll(dir_ / "relay.log");
  ASSERT_TRUE(listener_.start({"ip", "netns", "exec", relayNs_, "iperf3", "-s", "-B", "10.77.0.1"},
                              dir_ / "iperf-server.out"));
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(clientLogs().find("app focus active: 1 rule(s)"), std::string::npos) << clientLogs();

  // The tracker learns a new socket's owner at its next refresh (every
  // 700 ms; the per-packet look-up never waits for one), so the first
  // moments of a new flow are scheduled as usual. Counted from 1.5 s in.
  const auto atStart = upBytes();
  lab::CommandOutput run;
  auto transfer = safeGo("e2e-iperf", [&] {
    // UDP at a fixed rate makes the bytes expected in a time window predictable. The window opens
    // about 1.5 s in and closes about 4 s in, inside the 5 s run.
    run = inClient({"iperf3", "-c", "10.77.0.1", "-u", "-b", "4M", "-t", "5", "-J"}, 60s);
  });
  std::this_thread::sleep_for(1500ms);
  const auto before = upBytes();
  std::this_thread::sleep_for(2500ms);
  const auto after = upBytes();
  // The task writes run, so it may be read only after this wait.
  transfer.wait();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto atEnd = upBytes();
  ASSERT_EQ(atStart.size(), 3u);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(after.size(), 3u);
  ASSERT_EQ(atEnd.size(), 3u);
  std::vector<uint64_t> delta(3);
  for (size_t i = 0; i < 3; ++i) delta[i] = after[i] - before[i];
  std::printf("  iperf3 pinned to link 2, bytes up per link: %llu / %llu / %llu in the 2.5 s window; "
              "%llu / %llu / %llu over the whole 5 s run\n",
              static_cast<unsigned long long>(delta[0]), static_cast<unsigned long long>(delta[1]),
              static_cast<unsigned long long>(delta[2]), static_cast<unsigned long long>(atEnd[0] - atStart[0]),
              static_cast<unsigned long long>(atEnd[1] - atStart[1]),
              static_cast<unsigned long long>(atEnd[2] - atStart[2]));
  // 4 Mbit/s for 2.5 s is about 1.25 MB; the other links carry only the
  // session's own pings and rate probes.
  EXPECT_GT(delta[1], 800'000u);
  // Each other link must stay below a twentieth of link 2: with 1,250,000 bytes there, below
  // 62,500. Multiplying avoids rounding and a division by zero.
  EXPECT_LT(delta[0] * 20, delta[1]);
  EXPECT_LT(delta[2] * 20, delta[1]);
}

}  // namespace
}  // namespace korvane
