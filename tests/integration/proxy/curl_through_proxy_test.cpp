// Real clients through the real proxy to servers on loopback: curl over
// SOCKS5 (socks5 and socks5h), over HTTP (plain requests and CONNECT to a
// TLS server), and raw sockets for the half-close rules.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "testing/proxy_fakes.h"
#include "local_servers.h"
#include "net/command_runner.h"
#include "proxy/http_request.h"
#include "proxy/proxy_mode.h"
#include "testing/fake_adapter_scanner.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

using testing::LoopbackServer;

// Each test gets its own proxy, which SetUp starts on a free loopback port and TearDown stops if
// it still runs. Requests enter either through curl(), which runs the real program, or through a
// raw descriptor from connectToProxy(), and the proxy carries them to an origin served by a
// LoopbackServer handler or by openssl. The tests then compare the bytes that come back, and in
// some cases the proxy's counters and log lines, with what was sent. Both ways in depend on
// proxyPort, which is set only after the proxy has started.
class CurlThroughProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    proxy = std::make_unique<proxyMode>(host, scanner, systemTcpDialer(), sysProxy, apps);
    Config config;
    config.Mode = "proxy";
    config.SystemProxy = false;
    config.ProxyListen = testing::freeLoopbackPort();
    ASSERT_TRUE(proxy->start(config));
    proxyPort = static_cast<int>(config.ProxyListen);
  }
  void TearDown() override {
    // TearDown runs even after a skip in SetUp, when proxy is still null, and after a failed
    // start, when there is nothing to stop.
    if (proxy && proxy->isRunning()) (void)proxy->stop();
  }
  // The shared options go in front of the caller's. curl's own limit of 20 seconds is shorter than
  // the runner's 30, so a stuck transfer normally ends with curl's own failure.
  Result<std::string> curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"-sS", "--max-time", "20", "--noproxy", ""});
    return systemCommandRunner().run("curl", args, CommandOptions{.deadline = std::chrono::seconds(30)});
  }
  // The caller owns the returned descriptor and must close it. The check is an EXPECT because
  // gtest's ASSERT macros work only in functions returning void, so a failed connect still returns
  // the descriptor.
  int connectToProxy() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(proxyPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Blocks until the peer ends its sending side. An error ends the loop just as a clean end does,
  // so callers must check the size or content of what they get.
  std::string readToEnd(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // The proxy is built from these four objects. Members are destroyed in reverse order, so keeping
  // them declared before it means they outlive it.
  testing::RecordingHost host;
  testing::FakeAdapterScanner scanner;  // no adapters: the default-route path
  testing::RecordingSystemProxy sysProxy;
  noPinnedPath apps;
  std::unique_ptr<proxyMode> proxy;
  int proxyPort = 0;
};

// An origin that answers every request with its own request line.
LoopbackServer echoLineOrigin(std::mutex& mu, std::vector<std::string>& heads) {
  return LoopbackServer([&](int fd) {
    const std::string head = testing::readHead(fd);
    {
      std::lock_guard lock(mu);
      // Stored before the reply is sent, so once curl has its answer the head is already in the
      // list.
      heads.push_back(head);
    }
    // The line ending is left out: for "GET /plain HTTP/1.1" the body and its Content-Length are
    // 19 bytes. Without any line ending the whole head is echoed.
    const std::string line = head.substr(0, head.find("\r\n"));
    testing::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) +
                             "\r\nConnection: close\r\n\r\n" + line);
  });
}

TEST_F(CurlThroughProxyTest, SocksAndHttpClientsReachTheOrigin) {
  std::mutex mu;
  std::vector<std::string> heads;
  LoopbackServer origin = echoLineOrigin(mu, heads);
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxyPort);
  const std::string port = std::to_string(origin.port());

  auto socks = curl({"--proxy", "socks5://" + proxyAt, "http://127.0.0.1:" + port + "/a?b=1"});
  ASSERT_TRUE(socks) << socks.error().text();
  EXPECT_EQ(*socks, "GET /a?b=1 HTTP/1.1");

  // socks5h: the proxy resolves the name.
  auto socksh = curl({"--proxy", "socks5h://" + proxyAt, "http://localhost:" + port + "/h"});
  ASSERT_TRUE(socksh) << socksh.error().text();
  EXPECT_EQ(*socksh, "GET /h HTTP/1.1");

  // Plain HTTP proxying: the origin gets the origin form and Connection: close.
  auto plain = curl({"--proxy", "http://" + proxyAt, "-H", "Proxy-Connection: keep-alive",
                     "http://127.0.0.1:" + port + "/plain"});
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "GET /plain HTTP/1.1");
  {
    std::lock_guard lock(mu);
    // The three requests so far ran one after another, so index 2 is the plain HTTP one. The
    // tunnel must come after this check.
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_NE(heads[2].find("\r\nConnection: close\r\n"), std::string::npos) << heads[2];
    EXPECT_EQ(heads[2].find("Proxy-Connection"), std::string::npos) << heads[2];
  }

  // A CONNECT tunnel through which curl speaks HTTP.
  auto tunnel = curl({"--proxytunnel", "--proxy", "http://" + proxyAt, "http://127.0.0.1:" + port + "/t"});
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  EXPECT_EQ(*tunnel, "GET /t HTTP/1.1");

  const proxyStats stats = proxy->stats();
  EXPECT_EQ(stats.total, 4u);
  EXPECT_EQ(stats.failed, 0u);
  EXPECT_GT(stats.up, 0u);
  EXPECT_GT(stats.down, 0u);
  EXPECT_EQ(host.count("proxy: link Default route () -> 127.0.0.1:" + port + " TCP CONNECTED in "), 3u);
}

TEST_F(CurlThroughProxyTest, HttpsThroughConnectToALocalTlsServer) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  testing::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  // The self-signed certificate doubles as the CA file given to curl, and its name must match the
  // localhost in the URL. The key is left unencrypted so that the server needs no passphrase.
  ASSERT_TRUE(systemCommandRunner().run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                                                    "-out", cert, "-days", "1", "-subj", "/CN=localhost"}));
  const int tlsPort = testing::freeLoopbackPort();
  // openssl s_server answers GET with a status page (-www).
  std::atomic<bool> done{false};
  // The runner blocks until the server exits, hence the separate task. The server leaves after one
  // client, and the 25 second timeout ends it if none comes.
  TaskHandle server = safeGo("test-tls-server", [&] {
    (void)systemCommandRunner().run(
        "timeout", {"25", "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(tlsPort), "-key", key,
                    "-cert", cert, "-www", "-naccept", "1"},
        CommandOptions{.deadline = std::chrono::seconds(30)});
    done = true;
  });
  // Wait until it listens (bounded): binding the port fails once it does.
  // A probe connection would count as its one accepted client.
  for (int i = 0; i < 200 && !done; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(tlsPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With 50 ms pauses, 200 rounds limit the wait to about 10 seconds; done ends it sooner if the
    // server has already exited.
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (taken) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto page = curl({"--proxy", "http://127.0.0.1:" + std::to_string(proxyPort), "--cacert", cert,
                    "https://localhost:" + std::to_string(tlsPort) + "/"});
  // Must come before the assertions: a failed ASSERT returns from the test while the task still
  // uses done and the paths by reference.
  server.wait();
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->find("s_server"), std::string::npos) << *page;
}

TEST_F(CurlThroughProxyTest, HalfClosesAreCarriedBothWays) {
  // The origin reads the whole upload, then answers with its length: the
  // reply must still reach a client that has already finished sending.
  LoopbackServer counter([](int fd) {
    // This loop ends only when the client's end of sending has crossed the proxy, so the reply
    // itself shows that the half-close was carried.
    size_t total = 0;
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) total += static_cast<size_t>(n);
    testing::sendAll(fd, "got " + std::to_string(total));
  });
  const int fd = connectToProxy();
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(counter.port()) + " HTTP/1.1\r\n\r\n";
  // The request and the first upload bytes in one write: read-ahead bytes are relayed, not lost.
  const std::string upload(300000, 'u');
  testing::sendAll(fd, connect + upload.substr(0, 1000));
  std::string reply;
  // Reading one byte at a time stops exactly at the blank line and leaves any tunnel data for
  // readToEnd().
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply.push_back(c);
  EXPECT_EQ(reply, std::string(kHttpTunnelReady));
  testing::sendAll(fd, upload.substr(1000));
  ::shutdown(fd, SHUT_WR);
  // The shutdown closed only the sending side, so the descriptor can still be read. The number is
  // the 1000 early bytes plus the remaining 299000.
  EXPECT_EQ(readToEnd(fd), "got 300000");
  ::close(fd);

  // The origin speaks first and closes: the client gets everything, then the end.
  LoopbackServer talker([](int fd2) { testing::sendAll(fd2, std::string(200000, 'd')); });
  const int fd2 = connectToProxy();
  // SOCKS sends the port high byte first: 8080 is 0x1f90 and becomes 0x1f, 0x90.
  const uint8_t port[2] = {static_cast<uint8_t>(talker.port() >> 8), static_cast<uint8_t>(talker.port() & 0xff)};
  // The greeting (3 bytes) and the start of the connect request (8 bytes) go out together without
  // waiting for the method reply. The explicit length of 11 is needed because the zero bytes would
  // otherwise end the string.
  std::string socks("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  socks.push_back(static_cast<char>(port[0]));
  socks.push_back(static_cast<char>(port[1]));
  testing::sendAll(fd2, socks);
  const std::string got = readToEnd(fd2);
  // The method reply takes 2 bytes and the connect reply 10, followed by the origin's 200000.
  ASSERT_EQ(got.size(), 2 + 10 + 200000u);
  EXPECT_EQ(got.substr(0, 4), std::string("\x05\x00\x05\x00", 4));
  ::close(fd2);

  // Every relay ends and the active counts return to zero.
  for (int i = 0; i < 200 && proxy->openRelays() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(proxy->openRelays(), 0u);
  EXPECT_EQ(proxy->stats().active, 0);
  EXPECT_EQ(proxy->linkStats().at(0).State, "ready");
  // Lower bounds, since the two exchanges carry more than the large transfers: the first also sent
  // the 10 bytes of "got 300000" down.
  EXPECT_GE(proxy->stats().up, 300000u);
  EXPECT_GE(proxy->stats().down, 200000u);
}

TEST_F(CurlThroughProxyTest, ConnectionsOpenAcrossAStopRunOnAndTheCountNeverGoesNegative) {
  LoopbackServer holder([](int fd) {
    char buf[64];
    // Never answers and reads until the client closes, which keeps the relay open across the stop
    // and restart.
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const int fd = connectToProxy();
  testing::sendAll(fd, "CONNECT 127.0.0.1:" + std::to_string(holder.port()) + " HTTP/1.1\r\n\r\n");
  std::string reply;
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply.push_back(c);
  ASSERT_EQ(reply, std::string(kHttpTunnelReady));
  // The client can see the tunnel reply before the count has risen, so the test polls for up to
  // about 2 seconds.
  for (int i = 0; i < 200 && proxy->stats().active != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy->stats().active, 1);

  ASSERT_TRUE(proxy->stop());
  Config config;
  // proxyPort keeps the first port, so connectToProxy() would not reach the restarted proxy.
  config.ProxyListen = testing::freeLoopbackPort();
  config.SystemProxy = false;
  ASSERT_TRUE(proxy->start(config));
  // If start reset the count to 0, the end of this old relay would take it to -1.
  EXPECT_EQ(proxy->stats().active, 1);  // still relaying
  ::close(fd);
  for (int i = 0; i < 200 && proxy->stats().active != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(proxy->stats().active, 0);
}

}  // namespace
}  // namespace korvane
