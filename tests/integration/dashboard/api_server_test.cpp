// The dashboard server over real HTTP on 127.0.0.1: the guard, binding with
// its port fallback, every endpoint's replies, the settings merge, shutdown
// requests and the rebind after an unexpected stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/task.h"
#include "dashboard/api_server.h"
#include "dashboard/proxy_view.h"
#include "engine/config_file.h"
#include "testing/fake_engine_backends.h"
#include "testing/http_raw.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using testing::httpExchange;
using testing::rawReply;
using testing::rawRequest;

// A start port somewhere in a quiet range; listen() moves on from a busy one.
int somePort() {
  // The generator is static, so repeated calls in one process draw different ports. Seeding it
  // with the process id and the clock makes it unlikely that two test runs on one machine start
  // from the same one.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(unixNanos()));
  // The result lies in 20000 to 39999, so a server that moves on from it still stays far below
  // 65535. For example, a draw of 4123456789 leaves 16789 after the modulo and gives port 36789.
  return 20000 + static_cast<int>(rng() % 20000);
}

// A plain listening socket that keeps `port` busy while it lives.
class portHolder {
 public:
  // A busy port is not an error here: the object is still built, with ok_ false, and the caller
  // has to check ok(). The destructor closes the descriptor in both cases.
  explicit portHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen() is tried only after bind() worked, so ok_ is true only when the port is really held
    // by this socket.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 4) == 0;
  }
  ~portHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Ends a serve() that runs in `task` once the shutdown channel is closed. A
// stop that lands before the server runs is lost, so it is repeated.
void stopAndWait(apiServer& server, const TaskHandle& task) {
  // Each round stops first and then waits up to 50 ms for the task to end. There is no overall
  // limit: with the shutdown channel still open, serve() would rebind after a stop and the loop
  // could run on.
  do {
    server.stopServing();
  } while (!task.waitFor(std::chrono::milliseconds(50)));
}

// Polls `pred` on the calling thread until it holds or the limit passes. It may run many times, so
// it must bear repetition, and a predicate that blocks can stretch the wait beyond `limit`.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = steadyNow() + limit;
  while (steadyNow() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Gives each test its own server on a real port, run by a background task, over an engine with
// fake backends. The hooks only record what the server asks for, so no browser opens and no
// settings file is written.
class DashboardApiTest : public ::testing::Test {
 protected:
  // Shortens the restart delays to 10 ms, so that tests which wait for a reconnect are not held up
  // by them.
  static EngineOptions fastRestarts() {
    EngineOptions options;
    options.restartDelays.fill(std::chrono::milliseconds(10));
    return options;
  }

  // The log file is opened first so that whatever the engine and the server write later lands in
  // this test's own directory, where a test can read it back.
  void SetUp() override {
    initLogFileIn(dir.path());
    owner.setBond(bond);
    owner.setProxy(proxyBackend);
    apiHooks hooks;
    // The hooks run while the server handles a request, not on the test's thread, so the vectors
    // they fill are touched under `mu` on both sides.
    hooks.openURL = [this](const std::string& url) {
      std::lock_guard lock(mu);
      opened.push_back(url);
    };
    hooks.closeDashboardWindow = [this] { windowCloses.fetch_add(1); };
    // Records each configuration and reports success, which lets a test compare the last save with
    // what the engine holds.
    hooks.saveConfig = [this](const Config& config) -> Result<void> {
      std::lock_guard lock(mu);
      saved.push_back(config);
      return {};
    };
    server = std::make_unique<apiServer>(owner, proxyView, 0, quit, hooks);
    auto bound = server->listen(somePort());
    // listen() may have moved on from the start port, so the real one is read from the server
    // afterwards and used for every URL and Host header.
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    port = server->port();
    // A captured unique_ptr would make the lambda move-only; the shared_ptr keeps it copyable.
    // Inside, the listener itself is moved out into a new unique_ptr, so the body can do its work
    // only once.
    serving = safeGo("dashboard-server", [this, listener = std::shared_ptr<dashboardListener>(std::move(*bound))] {
      server->serve(std::make_unique<dashboardListener>(std::move(*listener)));
    });
  }

  // The order matters. The channel is closed first, so the stop that follows counts as a requested
  // one and serve() returns instead of rebinding. The server is destroyed only when the task that
  // uses it has ended, and the log file closes after both.
  void TearDown() override {
    quit->close();
    owner.signalShutdown();
    stopAndWait(*server, serving);
    server.reset();
    closeLogFile();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  // Sends a request the guard accepts: the Host with the bound port and the current key. The reply
  // therefore shows what the endpoint itself decided. Tests that need another host or key build
  // their own rawRequest.
  rawReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    rawRequest r;
    r.method = method;
    r.path = path;
    r.host = host();
    r.key = server->token();
    r.body = body;
    return httpExchange(port, r.text());
  }

  // For requests that must succeed; refusals go through call() and expectText(). The checks do not
  // end the test, so after a failure the caller still gets a value back.
  nlohmann::json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    const rawReply reply = call(method, path, body);
    EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    // The last argument turns exceptions off: a body that is not JSON comes back as a discarded
    // value, which the next check reports together with the text.
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply.body;
    EXPECT_EQ(reply.body.back(), '\n');
    return parsed;
  }

  void expectText(const rawReply& reply, int status, const std::string& text) {
    EXPECT_EQ(reply.status, status);
    EXPECT_EQ(reply.body, text);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  }

  // Declared first and so destroyed last: the directory outlives the engine and the other members.
  testing::TempDir dir;
  engine owner{Config{}, fastRestarts()};
  std::shared_ptr<testing::FakeBondBackend> bond = std::make_shared<testing::FakeBondBackend>();
  std::shared_ptr<testing::FakeProxyBackend> proxyBackend = std::make_shared<testing::FakeProxyBackend>();
  neverStartedProxy proxyView;
  // Shared by the server and the test. A test reads it to see whether a shutdown was asked for,
  // and TearDown closes it to end serving.
  std::shared_ptr<Signal> quit = std::make_shared<Signal>();
  std::unique_ptr<apiServer> server;
  TaskHandle serving;
  int port = 0;

  std::mutex mu;
  std::vector<std::string> opened;  // guarded by mu
  std::vector<Config> saved;        // guarded by mu
  std::atomic<int> windowCloses{0};  // calls of the close-window hook
};

// The table pins the order of the checks: Host first, then the key, then the path. A wrong host
// gets 403 even with the right key, and an unknown path without a key gets 401, so 404 is seen
// only by a caller who has the key.
TEST_F(DashboardApiTest, GuardDecidesBeforeAnyHandler) {
  const std::string p = std::to_string(port);
  const std::string key = server->token();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string host;
    std::string key;
    int status;
    std::string body;  // exact body; "" to skip
  };
  // Without a key only GET on "/" and the icons are answered; "/index.html" and other methods on
  // "/" need it. The wrong key has the right length but is shifted by one character, and the
  // longer key starts with the right one, so neither a length check nor a prefix check alone would
  // do.
  const Case cases[] = {
      {"page, no key", "GET", "/", "127.0.0.1:" + p, "", 200, ""},
      {"page via localhost", "GET", "/", "localhost:" + p, "", 200, ""},
      {"other host, same port", "GET", "/", "evil.example:" + p, "", 403, "host not allowed"},
      {"no port", "GET", "/", "127.0.0.1", "", 403, "host not allowed"},
      {"next port", "GET", "/", "localhost:" + std::to_string(port + 1), "", 403, "host not allowed"},
      {"IPv6 form", "GET", "/", "[::1]:" + p, "", 403, "host not allowed"},
      {"letter case", "GET", "/", "LOCALHOST:" + p, "", 403, "host not allowed"},
      {"no Host at all", "GET", "/", "", "", 403, "host not allowed"},
      {"bad host beats a good key", "GET", "/api/ping", "example.com", key, 403, "host not allowed"},
      {"index.html needs the key", "GET", "/index.html", "127.0.0.1:" + p, "", 401, "invalid session key"},
      {"index.html with the key", "GET", "/index.html", "127.0.0.1:" + p, key, 200, ""},
      {"HEAD on the page", "HEAD", "/", "127.0.0.1:" + p, "", 401, ""},
      {"POST on the page", "POST", "/", "127.0.0.1:" + p, "", 401, "invalid session key"},
      {"favicon is public", "GET", "/favicon.ico", "127.0.0.1:" + p, "", 200, ""},
      {"svg icon is public", "GET", "/icon.svg", "127.0.0.1:" + p, "", 200, ""},
      {"unlisted path with key", "GET", "/nothing", "127.0.0.1:" + p, key, 404, "404 page not found\n"},
      {"unlisted path without key", "GET", "/nothing", "127.0.0.1:" + p, "", 401, "invalid session key"},
      {"API with a wrong key", "GET", "/api/ping", "127.0.0.1:" + p, key.substr(1) + "x", 401,
       "invalid session key"},
      {"API with a longer key", "GET", "/api/ping", "127.0.0.1:" + p, key + "x", 401, "invalid session key"},
      {"API with the key", "GET", "/api/ping", "127.0.0.1:" + p, key, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawRequest r;
    r.method = c.method;
    r.path = c.path;
    r.host = c.host;
    r.key = c.key;
    const rawReply reply = httpExchange(port, r.text());
    EXPECT_EQ(reply.status, c.status);
    // The page and icon cases have no fixed body here, and the HEAD reply has none to compare; for
    // these the status is enough.
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Every reply, refusals included, carries the four guard headers once.
    EXPECT_EQ(reply.values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
    // values() is compared as a whole list, so a missing header fails as well as a repeated one.
    EXPECT_EQ(reply.values("Referrer-Policy"), std::vector<std::string>{"no-referrer"});
    EXPECT_EQ(reply.values("X-Frame-Options"), std::vector<std::string>{"DENY"});
    EXPECT_EQ(reply.values("Content-Security-Policy"),
              std::vector<std::string>{"default-src 'self'; img-src 'self' data:; style-src 'self' "
                                       "'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
                                       "connect-src 'self'"});
  }
}

TEST_F(DashboardApiTest, PageCarriesTheKeyAndIconsAreServedFromMemory) {
  // No key is set on purpose: the page is where a browser first receives it, so it has to load
  // without one.
  rawRequest r;
  r.host = host();
  const rawReply page = httpExchange(port, r.text());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<meta name=\"pkey\" content=\"" + server->token() + "\">"), std::string::npos);
  // A find() for the placeholder also catches a second copy of it that was left unfilled.
  EXPECT_EQ(page.body.find("{{TOKEN}}"), std::string::npos);
  EXPECT_NE(page.body.find("<title>KorVane Cloud</title>"), std::string::npos);

  r.path = "/favicon.ico";
  const rawReply png = httpExchange(port, r.text());
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  // The icons may be cached for a day (86400 seconds = 24 * 60 * 60), while the page is "no-store"
  // because it carries the session key.
  EXPECT_EQ(png.header("Cache-Control"), "max-age=86400");
  // These eight bytes are the PNG signature, which shows that image data was served and not a text
  // reply under an image type.
  EXPECT_EQ(png.body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  r.path = "/icon.png";
  EXPECT_EQ(httpExchange(port, r.text()).body, png.body);
  r.path = "/icon.svg";
  const rawReply svg = httpExchange(port, r.text());
  EXPECT_EQ(svg.header("Content-Type"), "image/svg+xml");
  EXPECT_NE(svg.body.find("<svg"), std::string::npos);
}

TEST_F(DashboardApiTest, ListenMovesPastTakenPortsAndTheGuardFollows) {
  // Find four consecutive free ports, take them, and start a second server there.
  int start = 0;
  // The holders sit behind unique_ptr because a copied portHolder would close its descriptor
  // twice; when the vector grows, only pointers move.
  std::vector<std::unique_ptr<portHolder>> held;
  for (int attempt = 0; attempt < 50 && start == 0; ++attempt) {
    // Frees the ports of the previous attempt before a new base is tried.
    held.clear();
    const int base = somePort();
    for (int i = 0; i < 4; ++i) {
      held.push_back(std::make_unique<portHolder>(base + i));
      // The failed holder stays in the vector, so four entries alone prove nothing: if the fourth
      // bind fails, size() is 4 but the last one is not ok. That is why the check after the loop
      // looks at both.
      if (!held.back()->ok()) break;
    }
    if (held.size() == 4 && held.back()->ok()) start = base;
  }
  ASSERT_NE(start, 0);
  auto second = std::make_unique<apiServer>(owner, proxyView, start, quit);
  auto bound = second->listen(start);
  ASSERT_TRUE(bound.has_value());
  // With start 25000, ports 25000 to 25003 are held, so the earliest possible result is 25004. It
  // can be higher if something else holds that one, up to 25019 with twenty attempts.
  EXPECT_GE(second->port(), start + 4);
  EXPECT_LT(second->port(), start + kListenAttempts);
  const int p = second->port();
  // The task uses `second` by reference, so the test must wait for the task before that variable
  // goes out of scope.
  auto task = safeGo("dashboard-server", [&, l = std::shared_ptr<dashboardListener>(std::move(*bound))] {
    second->serve(std::make_unique<dashboardListener>(std::move(*l)));
  });
  const struct {
    std::string host;
    int status;
  } hosts[] = {{"127.0.0.1:" + std::to_string(p), 200},
               {"localhost:" + std::to_string(p), 200},
               {"127.0.0.1:" + std::to_string(start), 403}};
  // The guard compares with the port that was bound, not the one asked for: a Host that names the
  // start port is refused even though the server was built with it.
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    rawRequest r;
    r.host = h.host;
    EXPECT_EQ(httpExchange(p, r.text()).status, h.status);
  }
  // Closed before the stop, as in TearDown; otherwise serve() would take the stop for a failure
  // and bind again.
  quit->close();
  stopAndWait(*second, task);
}

TEST_F(DashboardApiTest, ListenFailsWhenAllTwentyPortsAreTaken) {
  // Our own server holds `port`; take the next nineteen too, where free.
  std::vector<std::unique_ptr<portHolder>> held;
  // Starts at 1 because the fixture's server already holds `port` itself. Together that covers
  // `port` to `port + 19`, exactly the ports listen() will try.
  for (int i = 1; i < kListenAttempts; ++i) {
    held.push_back(std::make_unique<portHolder>(port + i));
    // A port that another process holds could be freed before listen() reaches it, and then the
    // call would succeed. The test skips instead of giving a result that depends on that.
    if (!held.back()->ok()) GTEST_SKIP() << "port " << port + i << " is in use by someone else";
  }
  apiServer other(owner, proxyView, port, quit);
  auto bound = other.listen(port);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().text(), "listen: http: Server closed");
  // The text has a "listen: " prefix, yet is() still finds the underlying error, so callers can
  // test for the cause without comparing strings.
  EXPECT_TRUE(bound.error().is(errServerClosed()));
}

TEST_F(DashboardApiTest, PingUpdateAndOpenUpdate) {
  const auto ping = callJson("POST", "/api/ping");
  EXPECT_EQ(ping, (nlohmann::json{{"alive", true}, {"version", "3.2.0"}}));

  const rawReply update = call("GET", "/api/update");
  // Compared as raw text because parsing would lose the order of the fields.
  EXPECT_EQ(update.body, "{\"required\":false,\"server_version\":\"\",\"url\":\"\",\"message\":\"\"}\n");

  expectText(call("POST", "/api/open-update"), 400, "the server did not supply an update page");
  {
    // The block ends the lock before the next request, whose handler runs on another thread and
    // needs the same field.
    std::lock_guard lock(owner.updateMu);
    owner.updateURL = "https://example.com/update?a=1&b=<2>";
  }
  const rawReply opened_ = call("POST", "/api/open-update");
  EXPECT_EQ(opened_.status, 200);
  EXPECT_EQ(opened_.body, "{\"opened\":\"https://example.com/update?a=1\\u0026b=\\u003c2\\u003e\"}\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/update?a=1&b=<2>"});
  const auto log = owner.activityLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().Message, "opening update page: https://example.com/update?a=1&b=<2>");
}

TEST_F(DashboardApiTest, StartRepliesAndErrors) {
  // The server demanded an update: refused, and the state shows why.
  {
    std::lock_guard lock(owner.updateMu);
    owner.updateReq = true;
    owner.updateURL = "https://example.com/new";
  }
  expectText(call("POST", "/api/start"), 409,
             "This KorVane Cloud client must be updated before it can connect. Update page: "
             "https://example.com/new");
  // The state carries a short error of its own, not the long text of the 409 reply.
  EXPECT_EQ(callJson("GET", "/api/state")["error"], "version mismatch: update required");
  // The refusal comes before the backend is touched.
  EXPECT_EQ(bond->starts(), 0);
  {
    std::lock_guard lock(owner.updateMu);
    owner.updateReq = false;
  }

  // A failed bring-up with the fallback off: 400 with the engine's text.
  Config cfg = owner.getConfig();
  // With the fallback on, a failed bond start need not end the bring-up, and the backend's error
  // would not have to reach the caller.
  cfg.BondFallbackProxy = false;
  ASSERT_TRUE(owner.setConfig(cfg));
  bond->failStartWith("handshake failed: timeout");
  expectText(call("POST", "/api/start"), 400, "handshake failed: timeout");
  EXPECT_EQ(owner.errorText(), "handshake failed: timeout");

  // Success, then a second start while connected.
  bond->onStart(nullptr);
  // Passing nullptr has cleared the failing behaviour, so the same request now succeeds after the
  // earlier failure.
  EXPECT_EQ(callJson("POST", "/api/start"), (nlohmann::json{{"running", true}}));
  expectText(call("POST", "/api/start"), 400, "already connected or reconnecting");
  // The refused second start also replaces the engine's error text, although the connection stays
  // up.
  EXPECT_EQ(owner.errorText(), "already connected or reconnecting");
}

TEST_F(DashboardApiTest, SlowStartDoesNotHoldUpOtherRequests) {
  // Captured by value below, so the signal lives as long as the start function does, even if the
  // test ends early.
  auto release = std::make_shared<Signal>();
  bond->onStart([release](engine& e, const Config& c) -> Result<void> {
    // The limit keeps a failed test from blocking the start, and with it the shutdown, for good.
    release->waitFor(std::chrono::seconds(10));
    return testing::markRunning(e, c);
  });
  // 0 means no reply yet; it is no HTTP status, so it cannot be mistaken for one.
  std::atomic<int> startStatus{0};
  auto starter = safeGo("test-start", [&] { startStatus = call("POST", "/api/start").status; });
  // Waits until the backend's start has been entered. Without this the pings could all be over
  // before the slow start began, and the test would prove nothing.
  ASSERT_TRUE(eventually([&] { return bond->starts() == 1; }));
  // Several requests complete while the start is still waiting.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call("GET", "/api/ping").status, 200);
  EXPECT_EQ(startStatus.load(), 0);
  release->close();
  starter.wait();
  EXPECT_EQ(startStatus.load(), 200);
}

TEST_F(DashboardApiTest, StopChecksItsBodyEndsAConnectionAndClosesTheClientOnlyWhenAsked) {
  expectText(call("GET", "/api/stop"), 405, "use POST");
  // An empty body is refused, whereas "{}" below is accepted and means that the client stays open.
  expectText(call("POST", "/api/stop", ""), 400, "invalid request");
  expectText(call("POST", "/api/stop", "{\"close_app\": 1}"), 400, "invalid request");
  // This body is valid JSON: 19 characters, 1100 spaces and the closing brace make 1120 bytes.
  // Only its length can be the reason for the refusal.
  expectText(call("POST", "/api/stop", "{\"close_app\": false" + std::string(1100, ' ') + "}"), 400,
             "invalid request");
  expectText(call("GET", "/api/quit"), 405, "use POST");

  // Stopping while idle is fine and, without closing, leaves the process running.
  EXPECT_EQ(callJson("POST", "/api/stop", "{}"), (nlohmann::json{{"stopped", true}, {"closing", false}}));
  EXPECT_FALSE(quit->isClosed());

  // A running connection is stopped; closing then asks for shutdown.
  ASSERT_TRUE(owner.start());
  // Taken before the request is sent, so time spent on the request can only lengthen the measured
  // span and never make the lower bound fail.
  const auto began = steadyNow();
  // The key is matched without regard to letter case.
  EXPECT_EQ(callJson("POST", "/api/stop", "{\"Close_App\": true}"),
            (nlohmann::json{{"stopped", true}, {"closing", true}}));
  // The connection is already down when the reply arrives; only the shutdown is delayed.
  EXPECT_FALSE(owner.isRunning());
  ASSERT_TRUE(quit->waitFor(testing::kPatience));
  // The shutdown comes 200 ms after the closing stop, so the reply goes out
  // first. A shutdown that the idle stop had asked for would have come
  // earlier (200 ms after it), before this bound.
  EXPECT_GE(steadyNow() - began, std::chrono::milliseconds(200));
  EXPECT_EQ(windowCloses.load(), 1);
}

TEST_F(DashboardApiTest, QuitClosesTheShutdownChannel) {
  EXPECT_EQ(callJson("POST", "/api/quit"), (nlohmann::json{{"bye", true}}));
  EXPECT_TRUE(quit->waitFor(std::chrono::seconds(5)));
  // Unlike a closing stop, quitting does not call the hook that closes the window.
  EXPECT_EQ(windowCloses.load(), 0);
}

TEST_F(DashboardApiTest, ConfigGetAndMethods) {
  const rawReply get = call("GET", "/api/config");
  ASSERT_EQ(get.status, 200);
  // rfind() with position 0 is a starts-with test. It pins the order of the first fields and their
  // defaults.
  EXPECT_EQ(get.body.rfind("{\"server\":\"\",\"port\":47823,\"psk\":\"\",\"slot\":2,", 0), 0u) << get.body;
  expectText(call("PUT", "/api/config", "{}"), 405, "method not supported");
  expectText(call("DELETE", "/api/config"), 405, "method not supported");
  expectText(call("POST", "/api/config", ""), 400, "invalid JSON: EOF");
  const rawReply typed = call("POST", "/api/config", "{\"port\": \"1\"}");
  EXPECT_EQ(typed.status, 400);
  EXPECT_EQ(typed.body.rfind("invalid JSON: ", 0), 0u);
}

TEST_F(DashboardApiTest, ConfigMergeWhileIdleOnlyStores) {
  // The starting values are chosen so that each rule of the merge shows: a stored secret that an
  // empty one must not erase, the system proxy on, and proxy_direct off.
  Config cfg = owner.getConfig();
  cfg.PSK = "kept-secret";
  cfg.SystemProxy = true;
  cfg.ProxyDirect = false;
  ASSERT_TRUE(owner.setConfig(cfg));

  auto reply = callJson("POST", "/api/config", R"({"mode": "proxy", "psk": ""})");
  EXPECT_EQ(reply["saved"], true);
  EXPECT_EQ(reply["mode"], "proxy");
  // The request does not name this setting and it was stored as false; the merge turned it on
  // along with proxy mode.
  EXPECT_EQ(reply["proxy_direct"], true);
  EXPECT_EQ(reply["psk"], "kept-secret");
  // These two keys appear only when there is a connection to change, as the next config test
  // shows.
  EXPECT_FALSE(reply.contains("reconnecting"));
  EXPECT_FALSE(reply.contains("applied"));
  EXPECT_EQ(owner.getConfig().Mode, "proxy");

  // system_proxy: absent keeps it, false turns it off.
  reply = callJson("POST", "/api/config", R"({"strategy": "flow"})");
  EXPECT_EQ(reply["system_proxy"], true);
  reply = callJson("POST", "/api/config", R"({"system_proxy": false, "auto_connect": true})");
  EXPECT_EQ(reply["system_proxy"], false);
  // The request asks for true, but the reply and the stored value both stay false.
  EXPECT_EQ(reply["auto_connect"], false);
  EXPECT_FALSE(owner.getConfig().AutoConnect);

  // MTU 1500 is refused and nothing is stored or saved.
  const Config before = owner.getConfig();
  size_t savesBefore;
  {
    std::lock_guard lock(mu);
    savesBefore = saved.size();
  }
  // The request also carries a valid server name. It must not be stored either: a merge is taken
  // as a whole or not at all.
  expectText(call("POST", "/api/config", R"({"mtu": 1500, "server": "x.example"})"), 400,
             "MTU must be between 1200 and 1472");
  EXPECT_EQ(owner.getConfig(), before);
  // Taken only after the last request. The save hook locks the same mutex, so holding it across a
  // request that saves would block the handler.
  std::lock_guard lock(mu);
  EXPECT_EQ(saved.size(), savesBefore);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.back().SystemProxy, false);
}

TEST_F(DashboardApiTest, ConfigMergeWhileConnectedReconnectsOrAppliesLive) {
  ASSERT_TRUE(owner.start());
  ASSERT_EQ(bond->starts(), 1);

  // A live setting: applied without a reconnect.
  auto reply = callJson("POST", "/api/config", R"({"strategy": "game"})");
  EXPECT_EQ(reply["applied"], true);
  EXPECT_FALSE(reply.contains("reconnecting"));
  // The reply can arrive before the backend has been handed the new settings, so the test waits
  // for them.
  ASSERT_TRUE(eventually([&] { return proxyBackend->appliedLive().size() == 1; }));
  EXPECT_EQ(proxyBackend->appliedLive()[0].Strategy, "game");
  EXPECT_EQ(bond->starts(), 1);

  // A connection setting: reconnect in the background.
  reply = callJson("POST", "/api/config", R"({"server": "relay2.example"})");
  EXPECT_EQ(reply["reconnecting"], true);
  EXPECT_FALSE(reply.contains("applied"));
  // Both conditions are needed: isRunning() may still be true for the old connection, and the
  // second start is counted before the new one is up.
  ASSERT_TRUE(eventually([&] { return bond->starts() == 2 && owner.isRunning(); }));
  bool logged = false;
  for (const auto& entry : owner.activityLog()) {
    logged = logged || entry.Message == "settings changed - reconnecting automatically";
  }
  EXPECT_TRUE(logged);
}

TEST_F(DashboardApiTest, StateReplyIsTheStateObject) {
  const auto state = callJson("GET", "/api/state");
  // Pins the number of fields, so adding or removing one in the state object means changing this
  // figure too.
  EXPECT_EQ(state.size(), 36u);
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["mode"], "bond");
}

TEST_F(DashboardApiTest, ServingRecoversOnTheSamePortAfterAnUnexpectedStop) {
  const std::string key = server->token();
  ASSERT_EQ(call("GET", "/api/ping").status, 200);
  server->stopServing();  // as if the socket had failed; shutdown was not requested
  // While the server binds again a request may fail, so the test asks repeatedly until one gets
  // through.
  ASSERT_TRUE(eventually([&] { return call("GET", "/api/ping").status == 200; }, std::chrono::seconds(10)));
  // The key survives the rebind, so a page that is already open keeps working.
  EXPECT_EQ(server->token(), key);
  const std::string log = testing::readFile(dir.path() / "korvane.log");
  EXPECT_NE(log.find("dashboard API listener stopped unexpectedly: http: Server closed"), std::string::npos);
  EXPECT_NE(log.find("dashboard API listener recovered on 127.0.0.1:" + std::to_string(port)), std::string::npos);
}

}  // namespace
}  // namespace korvane
