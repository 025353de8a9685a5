// The dashboard server at the connection level, over real TCP on 127.0.0.1:
// socket options of accepted connections, and what a connection may cost the
// server before the guard has looked at it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "common/clock.h"
#include "common/log.h"
#include "common/task.h"
#include "dashboard/api_server.h"
#include "dashboard/proxy_view.h"
#include "testing/fake_engine_backends.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

int somePort() {
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(unixNanos()));
  return 20000 + static_cast<int>(rng() % 20000);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A client connection that closes itself.
class clientConn {
 public:
  explicit clientConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = loopback(port);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~clientConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  clientConn(const clientConn&) = delete;
  clientConn& operator=(const clientConn&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads until a whole reply (head and a Content-Length body) is in, the
  // peer closes, or `limit` passes. Returns what arrived.
  std::string readReply(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string raw;
    const auto deadline = steadyNow() + limit;
    char buffer[4096];
    while (steadyNow() < deadline && !complete(raw)) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      raw.append(buffer, static_cast<size_t>(n));
    }
    return raw;
  }

 private:
  static bool complete(const std::string& raw) {
    const size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const size_t at = raw.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd) return true;
    const size_t length = std::stoul(raw.substr(at + 16));
    return raw.size() >= headEnd + 4 + length;
  }

  int fd_ = -1;
};

// The descriptor of this process's end of the TCP connection whose other end
// is `client` (the server runs in this process), or -1.
int serverSideOf(int client) {
  sockaddr_in mine{};
  sockaddr_in peer{};
  socklen_t size = sizeof(mine);
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size) != 0) return -1;
  size = sizeof(peer);
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    sockaddr_in remote{};
    size = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    size = sizeof(remote);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) continue;
    if (local.sin_port == peer.sin_port && remote.sin_port == mine.sin_port) return fd;
  }
  return -1;
}

class DashboardConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { initLogFileIn(dir.path()); }

  void startServer(serveLimits limits = {}) {
    owner.setBond(bond);
    owner.setProxy(proxyBackend);
    apiHooks hooks;
    hooks.saveConfig = [this](const Config&) { ++saves; };
    server = std::make_unique<apiServer>(owner, proxyView, 0, quit, hooks, limits);
    auto bound = server->listen(somePort());
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    port = server->port();
    serving = safeGo("dashboard-server", [this, listener = std::shared_ptr<dashboardListener>(std::move(*bound))] {
      server->serve(std::make_unique<dashboardListener>(std::move(*listener)));
    });
  }

  void TearDown() override {
    quit->close();
    owner.signalShutdown();
    if (server) {
      do {
        server->stopServing();
      } while (!serving.waitFor(std::chrono::milliseconds(50)));
      server.reset();
    }
    closeLogFile();
  }

  std::string head(const std::string& method, const std::string& path, bool withKey,
                   const std::string& extra = "") const {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (withKey) out += "X-Korvane-Key: " + server->token() + "\r\n";
    return out + extra + "\r\n";
  }

  testing::TempDir dir;
  engine owner{Config{}};
  std::shared_ptr<testing::FakeBondBackend> bond = std::make_shared<testing::FakeBondBackend>();
  std::shared_ptr<testing::FakeProxyBackend> proxyBackend = std::make_shared<testing::FakeProxyBackend>();
  neverStartedProxy proxyView;
  std::shared_ptr<Signal> quit = std::make_shared<Signal>();
  std::unique_ptr<apiServer> server;
  TaskHandle serving;
  int port = 0;
  std::atomic<int> saves{0};
};

// A reply is written as a head and a body; without TCP_NODELAY the body waits
// for the client's delayed acknowledgement, some 40 ms per request.
TEST_F(DashboardConnectionTest, AcceptedConnectionsSendWithoutNagleDelay) {
  startServer();
  clientConn conn(port);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(head("GET", "/api/ping", true)));
  const std::string reply = conn.readReply();
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;

  const int accepted = serverSideOf(conn.fd());
  ASSERT_GE(accepted, 0) << "the server's end of the kept-alive connection was not found";
  int noDelay = 0;
  socklen_t size = sizeof(noDelay);
  ASSERT_EQ(::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
  EXPECT_NE(noDelay, 0);
}

}  // namespace
}  // namespace korvane
