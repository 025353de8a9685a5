// Bond mode for real: the engine's bring-up runs inside the lab's client
// namespace (real adapter scan, host routes, pinned link sockets and tunnel
// device) against korvane-relay in echo mode in the relay namespace. A UDP
// datagram sent into the tunnel comes back through the relay, and after stop
// the client namespace's routes and links are exactly as before.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "command_runner.h"
#include "common/task.h"
#include "engine/bond_backend.h"
#include "engine/engine.h"
#include "netns.h"

extern char** environ;

namespace korvane {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPsk = "lab bond e2e key";

std::string labBinary() {
  if (const char* path = std::getenv("KORVANE_LAB")) return path;
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / ".." / "tools" / "lab" / "korvane-lab").lexically_normal();
}

std::string relayBinary() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / ".." / "src" / "korvane-relay").lexically_normal();
}

// The output of a command that must succeed.
std::string mustRun(const std::vector<std::string>& argv) {
  auto out = lab::runCommand(argv, 30s);
  EXPECT_TRUE(out && out->exitCode == 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                                          << (out ? out->err : out.error().text());
  return out ? out->out : std::string();
}

class BondLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to build network namespaces and a tunnel device";
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    if (!std::filesystem::exists(labBinary())) GTEST_SKIP() << labBinary() << " is not built";
    if (!std::filesystem::exists(relayBinary())) GTEST_SKIP() << relayBinary() << " is not built";
    id_ = "b" + std::to_string(getpid() % 1000000);
    client_ = "kvlab-" + id_ + "-client";
    relayNs_ = "kvlab-" + id_ + "-relay";
    auto up = lab::runCommand({labBinary(), "up", "--id", id_, "--links", "2"}, 90s);
    ASSERT_TRUE(up && up->exitCode == 0) << (up ? up->err : up.error().text());
    labUp_ = true;
  }

  void TearDown() override {
    if (relayPid_ > 0) {
      kill(relayPid_, SIGTERM);
      int status = 0;
      waitpid(relayPid_, &status, 0);
    }
    if (labUp_) (void)lab::runCommand({labBinary(), "down", "--id", id_}, 30s);
    if (!pskFile_.empty()) std::filesystem::remove(pskFile_);
    if (!relayLog_.empty()) std::filesystem::remove(relayLog_);
  }

  void startRelay() {
    pskFile_ = "/tmp/korvane-e2e-" + id_ + ".psk";
    relayLog_ = "/tmp/korvane-e2e-" + id_ + ".relay.log";
    {
      std::ofstream out(pskFile_);
      out << kPsk << "\n";
    }
    std::filesystem::permissions(pskFile_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::vector<std::string> args{"ip", "netns", "exec", relayNs_, relayBinary(), "-mode", "echo", "-psk-file",
                                  pskFile_, "-log", relayLog_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&relayPid_, "ip", nullptr, nullptr, argv.data(), environ), 0);
    // Wait until it listens (its log names the port).
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(relayLog_);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find("47823") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "korvane-relay did not start";
  }

  std::string snapshot() {
    return mustRun({"ip", "-n", client_, "-4", "route", "show", "table", "all"}) +
           mustRun({"ip", "-n", client_, "link", "show"}) + mustRun({"ip", "-n", client_, "-4", "addr", "show"});
  }

  std::string id_, client_, relayNs_, pskFile_, relayLog_;
  pid_t relayPid_ = -1;
  bool labUp_ = false;
};

// Sends one datagram towards an address routed into the tunnel and waits for
// the relay's echo (same ports, destination rewritten to our tunnel address).
bool echoThroughTunnel(uint16_t port) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  if (rx < 0 || tx < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, "10.77.0.2", &local.sin_addr);
  bool ok = bind(rx, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  // The relay rewrites only the IPv4 destination; a UDP checksum over the old
  // pseudo-header would no longer match, so send without one.
  const int noCheck = 1;
  ok = ok && setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &noCheck, sizeof noCheck) == 0;
  timeval wait{0, 200'000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(port);
  inet_pton(AF_INET, "198.51.100.9", &far.sin_addr);
  const std::string payload = "through the bond";
  bool echoed = false;
  for (int attempt = 0; ok && attempt < 20 && !echoed; ++attempt) {
    sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&far), sizeof far);
    char buffer[256];
    const ssize_t n = recv(rx, buffer, sizeof buffer, 0);
    echoed = n == static_cast<ssize_t>(payload.size()) && std::string(buffer, static_cast<size_t>(n)) == payload;
  }
  close(rx);
  close(tx);
  return echoed;
}

TEST_F(BondLabTest, BringUpCarriesPacketsAndStopRestoresTheNamespace) {
  startRelay();
  // The echo comes back with our own address as its source: let the client
  // namespace accept that on the tunnel.
  mustRun({"ip", "netns", "exec", client_, "sh", "-c",
           "for k in all default; do echo 1 > /proc/sys/net/ipv4/conf/$k/accept_local; "
           "echo 0 > /proc/sys/net/ipv4/conf/$k/rp_filter; done"});
  const std::string before = snapshot();

  auto scope = lab::enterNetns(client_);
  ASSERT_TRUE(scope) << scope.error().text();

  Config cfg;
  cfg.Server = "10.200.0.2";
  cfg.PSK = std::string(kPsk);
  cfg.Mode = "bond";
  cfg.BondFallbackProxy = false;
  cfg.AutoStop = true;
  std::vector<PathConfig> links;
  for (int i = 1; i <= 2; ++i) {
    PathConfig link;
    link.ID = i;
    link.Name = "eth" + std::to_string(i);
    link.Kind = "lan";
    link.LocalIP = "10.201." + std::to_string(i) + ".2";
    link.Gateway = "10.201." + std::to_string(i) + ".1";
    link.IfIndex = if_nametoindex(link.Name.c_str());
    link.Enabled = true;
    links.push_back(link);
  }
  cfg.Paths = links;

  auto backend = makeLinuxBondBackend();
  {
    engine eng(cfg);
    eng.setBond(backend);
    auto started = eng.start();
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_TRUE(eng.isRunning());

    const std::string during = mustRun({"ip", "route", "show"});
    EXPECT_NE(during.find("0.0.0.0/1 via 10.77.0.1"), std::string::npos) << during;
    EXPECT_NE(during.find("10.200.0.2 via 10.201.1.1 dev eth1"), std::string::npos) << during;

    EXPECT_TRUE(echoThroughTunnel(45678));
    // The echo can reach its socket before the pump that wrote it into the
    // device has counted it: give the counter a moment.
    for (int i = 0; i < 100 && eng.packetsIn.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(eng.packetsIn.load(), 0u);
    EXPECT_GT(eng.packetsOut.load(), 0u);

    ASSERT_TRUE(eng.stop());
    backend->waitBackgroundTasks();
    for (const auto& entry : eng.activityLog()) std::printf("  engine: %s\n", entry.Message.c_str());
  }
  scope->reset();
  EXPECT_EQ(snapshot(), before);
}

}  // namespace
}  // namespace korvane
