// The built client's diagnostic modes as processes: -selftest offline, and
// -probe and -loop against the built korvane-relay on 127.0.0.1 (two links,
// 127.0.0.1 and 127.0.0.2). Also the version preflight against the relay.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bond/preflight.h"
#include "net/udp_socket.h"
#include "testing/build_dir.h"
#include "testing/relay_process.h"
#include "testing/temp_dir.h"


namespace korvane {
namespace {

using namespace std::chrono_literals;

// The relay is started with this key and target() passes the same one by default, so the handshake
// fails only in the test that hands over another.
constexpr const char* kPsk = "integration-diag-psk";

struct RunResult {
  // Stays -1 when the command could not be started or did not exit by itself; real exit codes run
  // from 0 to 255, so the two cannot be confused.
  int exitCode = -1;
  std::string output;  // standard output and standard error together
};

RunResult runClient(const std::string& args) {
  // popen hands this line to a shell, which splits it at spaces and joins standard error to the
  // pipe through 2>&1. Nothing is quoted here, so an argument with a space or a shell character
  // would not reach the client as written.
  const std::string command = testing::buildDir() + "/src/korvane " + args + " 2>&1";
  RunResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  // The pipe has been read to its end by now, so closing it cannot cut the client's output short.
  // pclose waits for the child and gives a wait status, not an exit code: for exit code 1 the
  // status is 256 on Linux, and WEXITSTATUS turns it back into 1.
  const int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// korvane-relay in echo mode on 127.0.0.1 with a port the system chooses.
class RelayProcess : public testing::RelayProcess {
 public:
  // The update address given here comes back in the probe report and in the preflight result, so
  // those expected texts change with it.
  explicit RelayProcess(const std::filesystem::path& dir)
      : testing::RelayProcess(dir, kPsk, {"-update-url", "https://updates.example/client", "-mode", "echo"}) {}
};

// 127.0.0.2 is a loopback address on Linux; skip where it cannot be bound.
bool secondLoopbackUsable() {
  UdpSocketOptions options;
  options.local = UdpAddress{{127, 0, 0, 2}, 0};
  options.bufferBytes = 0;
  return openUdpSocket(options).has_value();
}

class DiagAgainstRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<RelayProcess>(dir_.path());
    // A fatal failure or a skip in SetUp keeps the test body from running, so the tests may use
    // the relay's port without checking it.
    ASSERT_NE(relay_->port(), 0) << "korvane-relay did not start\nstandard error:\n"
                                 << relay_->stderrText() << "\nlog:\n" << relay_->log();
    if (!secondLoopbackUsable()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  }
  std::string target(const std::string& psk = kPsk) const {
    return fmt::format("-server 127.0.0.1 -port {} -psk {} -slot 7 -paths 127.0.0.1,127.0.0.2",
                       relay_->port(), psk);
  }

  // Declared before relay_ and so destroyed after it: the directory outlives the relay that was
  // given its path.
  testing::TempDir dir_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST(DiagProcess, SelfTestPassesAllChecks) {
  const RunResult r = runClient("-selftest");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The count is part of the text, so adding or removing a self-test check means changing it here.
  EXPECT_TRUE(r.output.ends_with("\nALL PASSED (27 checks)\n")) << r.output;
  EXPECT_EQ(r.output.find("FAIL "), std::string::npos) << r.output;
}

TEST(DiagProcess, SelfTestWinsOverProbe) {
  const RunResult r = runClient("-selftest -probe -loop 5");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.output.starts_with("PASS channel seal\n")) << r.output;
}

TEST_F(DiagAgainstRelay, ProbePassesOnTwoLinks) {
  const RunResult r = runClient("-probe " + target());
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.exitCode, 0);
  // regex_match must cover the whole output, so an extra line fails too; [1-9][0-9]* asks for at
  // least one packet each way on both links.
  const std::regex expected(
      "handshake OK, tunnel IP 10\\.77\\.0\\.7\n"
      "server version: 3\\.2\\.0 \\(client 3\\.2\\.0, update page: https://updates\\.example/client\\)\n"
      "MTU probe: full-size packets pass up to 1460 bytes \\(set MTU 1420 or lower\\)\n"
      "link 1 \\(127\\.0\\.0\\.1\\): OK rtt=[0-9]+ ms  tx=[1-9][0-9]*  rx=[1-9][0-9]*  loss=[0-9]+\\.[0-9]%\n"
      "link 2 \\(127\\.0\\.0\\.2\\): OK rtt=[0-9]+ ms  tx=[1-9][0-9]*  rx=[1-9][0-9]*  loss=[0-9]+\\.[0-9]%\n"
      "stats: datagrams in=[1-9][0-9]* rejected=0\n"
      "ALL LINKS PASSED\n");
  EXPECT_TRUE(std::regex_match(r.output, expected)) << r.output;
}

TEST_F(DiagAgainstRelay, WrongPskFailsTheHandshake) {
  // The relay stays silent to a hello it cannot verify, so every attempt
  // ends in the receive time-out, which is the error the client reports.
  const RunResult r = runClient("-probe " + target("not-the-psk"));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output, "HANDSHAKE FAILED: i/o timeout\n");
}

TEST_F(DiagAgainstRelay, LoopWithDropsAndFecPasses) {
  const RunResult r = runClient("-loop 2000 -drop 10 -fec 10:1 " + target());
  std::printf("%s", r.output.c_str());
  EXPECT_EQ(r.exitCode, 0);
  // The alternatives accept 1800 to 2000, the same minimum the last line names: 1799 would match
  // none of them.
  const std::regex expected(
      "sent=2000  unique received=(18[0-9][0-9]|19[0-9][0-9]|2000)  duplicates=0  datagrams in=[0-9]+ rejected=0\n"
      "FEC repaired=[0-9]+  holes skipped=[0-9]+\n"
      "time=[0-9]+\\.[0-9]{2} s  rate=[0-9]+ packets/s \\(~[0-9]+ Mbps at 1200 B packets\\)\n"
      "LOOP PASSED: [0-9]+ of 2000 packets returned intact \\(minimum 1800\\), order preserved\n");
  EXPECT_TRUE(std::regex_match(r.output, expected)) << r.output;
}

TEST_F(DiagAgainstRelay, PreflightLearnsTheVersionAndCachesIt) {
  std::atomic<int> dials{0};
  preflightEnv env;
  env.resolve = [](std::string_view text) { return resolveUdpAddress(text); };
  env.dial = [&dials](const UdpAddress& local,
                      const UdpAddress& server) -> Result<std::shared_ptr<DatagramSocket>> {
    ++dials;
    UdpSocketOptions options;
    options.local = local;
    options.remote = server;
    auto socket = openUdpSocket(options);
    if (!socket) return std::unexpected(socket.error());
    return std::shared_ptr<DatagramSocket>(std::move(*socket));
  };
  preflightRequest request;
  request.server = "127.0.0.1";
  request.port = relay_->port();
  request.psk = kPsk;
  request.slot = 9;
  request.links = {{"", true}, {"127.0.0.2", true}};
  versionCache cache;

  const serverVersionInfo first = probeServerVersion(request, env, cache);
  EXPECT_EQ(first, (serverVersionInfo{"3.2.0", "https://updates.example/client", "", true}));
  // Two links are offered, yet a single dial must be enough to get the answer.
  EXPECT_EQ(dials.load(), 1);

  EXPECT_EQ(probeServerVersion(request, env, cache), first);
  EXPECT_EQ(dials.load(), 1) << "the second call is answered from the cache";
}

}  // namespace
}  // namespace korvane
