// A refused version check ends the desktop start-up before anything else
// starts: the box is shown, the exit code is 0, and neither the instance lock,
// the configuration nor the dashboard port were touched.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/desktop.h"
#include "app/instance_lock.h"
#include "app/version_gate.h"
#include "common/notify.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/version_site.h"

namespace korvane {
namespace {

// Runs the desktop start-up inside the test process, with temporary folders, a recorder in place
// of the message box and a version check pointed at a local site that demands 3.3.0. The check
// callback samples the lock file and the dashboard port at the moment it runs, and the assertions
// look again once the start-up has returned, so both the order and the absence of later effects
// are covered. The folder variables, the site and the recorder must be in place before the
// start-up is called. The recorder guards its list with a mutex and hands out a copy.
class recordingBox final : public MessageBox {
 public:
  void showError(const std::string& title, const std::string& text) override {
    std::lock_guard lock(mu_);
    shown_.emplace_back(title, text);
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// Binding to port 0 makes the kernel choose an unused port, which getsockname writes back into the
// same address. The socket is closed before the return because the start-up must find the port
// free; nothing reserves the number from then on.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(StartupOrderTest, RefusedVersionCheckEndsBeforeAnythingStarts) {
  testing::TempDir home;
  const auto config = home.path() / "config";
  const auto runtime = home.path() / "run";
  // Only the runtime folder is made in advance. The log read at the end lies under the config
  // folder, which the start-up has to create itself.
  std::filesystem::create_directories(runtime);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

  // The publisher's site asks for another version.
  testing::TestCA authority("KorVane Test Authority");
  ASSERT_TRUE(authority.writePem(home.path() / "ca.pem"));
  auto leaf = authority.issue(testing::kTestVersionHost);
  testing::VersionSite site(leaf.cert.get(), leaf.key.get());
  ASSERT_TRUE(site.started());
  site.routes().Get("/client-version.json",
                    site.document(R"({"version": "3.3.0", "url": "https://versions.korvane.test/get/3.3.0"})"));

  const int uiPort = freePort();
  // Both flags begin as false, so a start-up that never called the check would fail the
  // expectations below as well.
  bool lockFreeAtCheck = false;
  bool portFreeAtCheck = false;
  const versionGateSetup gate{
      .host = testing::kTestVersionHost, .check = [&] {
        // What exists while the check runs shows where it sits in the start-up.
        lockFreeAtCheck = !std::filesystem::exists(runtime / kInstanceLockName);
        portFreeAtCheck = !listening(uiPort);
        return checkOfficialVersionAt(testing::localVersionEndpoint(site.port(), home.path() / "ca.pem"));
      }};

  auto box = std::make_shared<recordingBox>();
  setMessageBox(box);
  const std::vector<std::string> args{"-no-browser", "-no-elevate", "-ui-port", std::to_string(uiPort)};
  const ParsedCommandLine parsed = parseCommandLine(args);
  ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::kOk);
  const int code = runDesktopStartup(parsed.flags, args, gate);
  setMessageBox(nullptr);

  EXPECT_EQ(code, 0);
  EXPECT_TRUE(lockFreeAtCheck);
  EXPECT_TRUE(portFreeAtCheck);
  const auto shown = box->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "KorVane Cloud update required");
  EXPECT_EQ(shown[0].second,
            "KorVane Cloud cannot be used until the version check succeeds and the current required "
            "version is installed.\n\nclient version 3.2.0 is not the required version 3.3.0\n\n"
            "Download the latest version from:\nhttps://versions.korvane.test/get/3.3.0");

  // Nothing after the gate ran: no lock, no configuration, no dashboard.
  EXPECT_FALSE(std::filesystem::exists(runtime / kInstanceLockName));
  EXPECT_FALSE(std::filesystem::exists(config / "KorVane/config.json"));
  // The whole range is probed because a dashboard may settle on a port above the requested one, as
  // the desktop process test allows.
  for (int port = uiPort; port < uiPort + kDashboardPortRange; ++port) {
    EXPECT_FALSE(listening(port)) << port;
  }
  const std::string log = testing::readFile(config / "KorVane/korvane.log");
  const auto starting = log.find("boot: KorVane Cloud 3.2.0 starting (args: [-no-browser -no-elevate -ui-port");
  const auto blocked = log.find(
      "boot: official version check blocked startup: client version 3.2.0 is not the required version 3.3.0\n");
  // find returns npos, the largest value, for missing text. Without these two checks a log lacking
  // the blocked line would still pass the order comparison below.
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(blocked, std::string::npos) << log;
  EXPECT_LT(starting, blocked);
  // These two lines mark the hand-over to a running client and the start of the dashboard, the two
  // ways a start-up goes on once the gate has let it through.
  EXPECT_EQ(log.find("boot: live KorVane Cloud"), std::string::npos) << log;
  EXPECT_EQ(log.find("boot: dashboard listening"), std::string::npos) << log;
}

}  // namespace
}  // namespace korvane
