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

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// How many connections the server in this process holds open on `port`.
int acceptedOn(int port) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t size = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    size = sizeof(remote);
    if (ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) continue;
    ++count;
  }
  return count;
}

// True when the peer has closed `fd` (after whatever it still had to send),
// within `limit`.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  const auto deadline = steadyNow() + limit;
  char buffer[4096];
  while (steadyNow() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return true;
  }
  return false;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = steadyNow() + limit;
  while (steadyNow() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class DashboardConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { initLogFileIn(dir.path()); }

  void startServer(serveLimits limits = {}, apiHooks hooks = {}) {
    owner.setBond(bond);
    owner.setProxy(proxyBackend);
    hooks.saveConfig = [this](const Config&) -> Result<void> {
      ++saves;
      if (throwOnSave) throw std::runtime_error("disk on fire");
      if (failSaves) return fail("PSK key file psk.key is damaged");
      return {};
    };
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
  std::atomic<bool> failSaves{false};
  std::atomic<bool> throwOnSave{false};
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

// A refused request is answered as soon as its head is in, whatever its method
// and however large a body it announces; the body is never read, and the
// connection ends after the reply.
TEST_F(DashboardConnectionTest, GuardAnswersBeforeAnyBodyIsRead) {
  startServer();
  constexpr const char* kHuge = "Content-Length: 104857600\r\n";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string extra;
    bool withKey;
    bool goodHost;
    std::string expect;  // status line start and body
    std::string body;
  };
  const Case cases[] = {
      {"100 MB POST without the key", "POST", "/api/config", kHuge, false, true, "HTTP/1.1 401", "invalid session key"},
      {"100 MB POST from another host", "POST", "/api/config", kHuge, true, false, "HTTP/1.1 403", "host not allowed"},
      {"100 MB body over the limit with the key", "POST", "/api/config", kHuge, true, true, "HTTP/1.1 413",
       "request body too large"},
      {"chunked PUT without the key", "PUT", "/api/stop", "Transfer-Encoding: chunked\r\n", false, true,
       "HTTP/1.1 401", "invalid session key"},
      {"POST without a body or key", "POST", "/api/stop", "", false, true, "HTTP/1.1 401", "invalid session key"},
      {"TRACE without the key", "TRACE", "/", "", false, true, "HTTP/1.1 401", "invalid session key"},
      {"unknown method without the key", "BREW", "/api/ping", kHuge, false, true, "HTTP/1.1 401",
       "invalid session key"},
      {"unknown method from another host", "BREW", "/", "", true, false, "HTTP/1.1 403", "host not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientConn conn(port);
    ASSERT_TRUE(conn.ok());
    std::string request = head(c.method, c.path, c.withKey, c.extra);
    if (!c.goodHost) {
      const std::string good = "Host: 127.0.0.1:" + std::to_string(port);
      request.replace(request.find(good), good.size(), "Host: elsewhere.example:" + std::to_string(port));
    }
    ASSERT_TRUE(conn.send(request));
    const std::string reply = conn.readReply(std::chrono::seconds(8));
    EXPECT_EQ(reply.rfind(c.expect, 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << reply;
    EXPECT_NE(reply.find("X-Frame-Options: DENY"), std::string::npos) << reply;
    EXPECT_TRUE(closedByPeer(conn.fd(), std::chrono::seconds(8))) << "the connection stayed open";
  }
  EXPECT_EQ(saves.load(), 0);
}

// With the key, a request without a body is served at once, also for methods
// that announce none (a POST without Content-Length used to wait for one).
TEST_F(DashboardConnectionTest, KeyedRequestsWithoutBodyAreServedOnAKeptAliveConnection) {
  startServer();
  clientConn conn(port);
  ASSERT_TRUE(conn.ok());
  for (const std::string method : {"GET", "POST", "TRACE", "BREW"}) {
    SCOPED_TRACE(method);
    ASSERT_TRUE(conn.send(head(method, "/api/ping", true)));
    const std::string reply = conn.readReply(std::chrono::seconds(8));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"alive\":true"), std::string::npos) << reply;
  }
  // A body within the limit is still read and handed to the endpoint.
  const std::string body = R"({"close_app":false})";
  ASSERT_TRUE(conn.send(head("POST", "/api/stop", true, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  const std::string reply = conn.readReply(std::chrono::seconds(8));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"stopped\":true"), std::string::npos) << reply;
}

// A head or a request that trickles in a byte at a time never stalls a read
// long enough for a per-read limit; the limits are on the whole head and the
// whole request.
TEST_F(DashboardConnectionTest, HeadAndRequestHaveTotalTimeLimits) {
  serveLimits limits;
  limits.head = std::chrono::seconds(1);
  limits.request = std::chrono::seconds(2);
  startServer(limits);
  struct Case {
    const char* name;
    std::string start;
  };
  const Case cases[] = {
      {"head", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"},
      {"body", head("POST", "/api/stop", true, "Content-Length: 100000\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clientConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.start));
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      if (!conn.send("x")) break;
      closed = closedByPeer(conn.fd(), std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(closed) << "a request trickling in for 10 s was never cut off";
  }
}

// Connections that hold a place without a request that passed the guard
// (idle, or a head that never ends) give way to new ones, so the number held
// stays bounded and a keyed request is answered.
TEST_F(DashboardConnectionTest, IdleAndSlowConnectionsAreShedForNewOnes) {
  serveLimits limits;
  limits.maxConnections = 4;
  limits.head = std::chrono::seconds(60);
  limits.idle = std::chrono::seconds(60);
  startServer(limits);
  std::vector<std::unique_ptr<clientConn>> hogs;
  for (int i = 0; i < 12; ++i) {
    hogs.push_back(std::make_unique<clientConn>(port));
    ASSERT_TRUE(hogs.back()->ok());
    if (i % 2 == 1) {
      ASSERT_TRUE(hogs.back()->send("GET /api/ping HTTP/1.1\r\nHo"));
    }
  }
  // Every hog has been taken in: with room for four, eight were shed. (The
  // server takes connections in on several threads; a hog taken in after the
  // keyed connection would find it, not yet past the guard, the oldest.)
  std::vector<bool> shed(hogs.size(), false);
  auto countShed = [&] {
    for (size_t i = 0; i < hogs.size(); ++i) {
      if (shed[i]) continue;
      pollfd p{hogs[i]->fd(), POLLIN, 0};
      char byte;
      shed[i] = ::poll(&p, 1, 0) > 0 && ::recv(hogs[i]->fd(), &byte, 1, MSG_DONTWAIT) <= 0;
    }
    return std::count(shed.begin(), shed.end(), true);
  };
  ASSERT_TRUE(eventually([&] { return countShed() >= 8; })) << countShed() << " hogs shed";
  // Accepted after every hog, and kept alive after its reply.
  clientConn keyed(port);
  ASSERT_TRUE(keyed.ok());
  ASSERT_TRUE(keyed.send(head("GET", "/api/state", true)));
  const std::string reply = keyed.readReply(std::chrono::seconds(10));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_TRUE(eventually([&] { return acceptedOn(port) <= 4; })) << acceptedOn(port) << " connections held";
}

// A settings change that could not be written is a failure for the page, and
// the running settings stay those on disk.
TEST_F(DashboardConnectionTest, FailedSaveOfSettingsIsReportedAsAFailure) {
  startServer();
  failSaves = true;
  const std::string body = R"({"server":"203.0.113.50","psk":"a-new-psk-entered"})";
  clientConn conn(port);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send(head("POST", "/api/config", true, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  const std::string reply = conn.readReply(std::chrono::seconds(8));
  EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
  EXPECT_NE(reply.find("settings not saved: PSK key file psk.key is damaged"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\"saved\""), std::string::npos) << reply;
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(owner.getConfig().Server, "");
}

// What the HTTP library answers by itself (a request line it cannot parse)
// and a handler that throws both end in a reply, and serving goes on.
TEST_F(DashboardConnectionTest, UnparsableRequestsAndFailingHandlersGetRepliesAndServingGoesOn) {
  startServer();
  for (const std::string garbage : {"NOT A REQUEST\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/9.9 x\r\n\r\n"}) {
    SCOPED_TRACE(garbage);
    clientConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(garbage));
    const std::string reply = conn.readReply(std::chrono::seconds(10));
    EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
    EXPECT_TRUE(closedByPeer(conn.fd(), std::chrono::seconds(10)));
  }

  throwOnSave = true;
  const std::string body = R"({"strategy":"game"})";
  {
    clientConn conn(port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(head("POST", "/api/config", true, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
    const std::string reply = conn.readReply(std::chrono::seconds(10));
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
    EXPECT_NE(reply.find("internal error"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("disk on fire"), std::string::npos) << "the failure's text stays in the log";
  }
  EXPECT_EQ(saves.load(), 1);

  clientConn next(port);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.send(head("GET", "/api/ping", true)));
  const std::string reply = next.readReply(std::chrono::seconds(10));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

// A connection for which no task can be started is closed; serving goes on.
TEST_F(DashboardConnectionTest, ServingSurvivesAConnectionTaskThatCannotStart) {
  apiHooks hooks;
  auto failures = std::make_shared<std::atomic<int>>(1);
  hooks.startTask = [failures](std::string name, std::function<void()> task) {
    if (failures->fetch_sub(1) > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return safeGo(std::move(name), std::move(task));
  };
  startServer({}, hooks);
  {
    clientConn refused(port);
    ASSERT_TRUE(refused.ok());
    ASSERT_TRUE(refused.send(head("GET", "/api/ping", true)));
    EXPECT_TRUE(closedByPeer(refused.fd(), std::chrono::seconds(8)));
  }
  clientConn next(port);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next.send(head("GET", "/api/ping", true)));
  const std::string reply = next.readReply(std::chrono::seconds(8));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
}

}  // namespace
}  // namespace korvane
