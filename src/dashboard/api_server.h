// apiServer: the dashboard's HTTP server on 127.0.0.1 — the per-run session
// key, the route table, the request guard every route passes through, the page
// and icon handlers, binding with its port fallback, and serving with the
// rebind after an unexpected stop. The endpoints themselves are in
// endpoints.cpp
// and links.cpp.
//
// Guard, for every request in this order: the four security headers are set
// (refusals carry them too); the Host header must be exactly
// "127.0.0.1:<port>" or "localhost:<port>" with the port bound now (else 403
// "host not allowed"); GET of "/", "/icon.png", "/icon.svg" and
// "/favicon.ico" passes without a key; everything else needs the header
// X-Korvane-Key equal to the session key (else 401 "invalid session key").
// The guard runs as soon as a request's head is in, before any body is read;
// a refused request's connection is closed after the reply. An admitted body
// over serveLimits::maxBody is refused with 413 unread.
//
// Threads: every connection is served in its own task ("dashboard-conn"), so
// a request that waits for a connect or a long stop never holds up the others.
// `port` is written by listen() before serving starts and read on every
// request (an atomic). serve() runs in one task and alone replaces the
// listening socket. The engine, the proxy view and the hooks must outlive the
// server; the destructor waits for connection tasks still running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/error.h"
#include "common/signal.h"
#include "common/task.h"
#include "crypto/random.h"
#include "dashboard/http_connection.h"
#include "dashboard/proxy_view.h"
#include "engine/engine.h"
#include "net/adapters.h"

namespace korvane {

class appTracker;
class LinkDialer;

inline constexpr int kListenAttempts = 20;
inline constexpr size_t kTokenLength = 32;

// What the endpoints reach outside the engine. Empty functions do nothing,
// except saveConfig, which defaults to writing config.json.
struct apiHooks {
  // Opens an address in the user's browser ("/api/open-update").
  std::function<void(const std::string& url)> openURL;
  // Asks the dashboard window to close ("/api/stop" with closing).
  std::function<void()> closeDashboardWindow;
  // Writes config.json and reports a failure (every endpoint that stores
  // settings answers a failed write as a failure).
  std::function<Result<void>(const Config&)> saveConfig;
  // The adapter scan, the app tracker and the link test's dialer; null means
  // this system's (they live for the process).
  AdapterScanner* scanner = nullptr;
  appTracker* apps = nullptr;
  LinkDialer* linkDialer = nullptr;
  // Starts a connection's task; empty: safeGo. Tests make it fail.
  std::function<TaskHandle(std::string name, std::function<void()> task)> startTask;
};

// The closed-server error that a failed listen wraps: "http: Server closed".
const Error& errServerClosed();

// The 32-character session key: 32 secure random bytes (or, should the source
// fail, the fallback text of the build) mapped onto a-z, A-Z, 0-9.
std::string newToken();
std::string newToken(crypto::RandomSource& random);

// A bound listening socket on 127.0.0.1, ready to serve.
struct dashboardListener {
  std::shared_ptr<httplib::Server> server;
  int port = 0;
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

class apiServer {
 public:
  // newAPIServer: makes the key and the route table; binds nothing.
  apiServer(engine& owner, ProxyView& proxy, int port, std::shared_ptr<Signal> quit,
            apiHooks hooks = {}, serveLimits limits = {});
  ~apiServer();
  apiServer(const apiServer&) = delete;
  apiServer& operator=(const apiServer&) = delete;

  const std::string& token() const { return token_; }
  int port() const { return port_.load(); }

  // Binds 127.0.0.1:<startPort + i> for i = 0..19, the first that works; sets
  // `port`. Fails with "listen: http: Server closed" when none does.
  Result<std::unique_ptr<dashboardListener>> listen(int startPort);

  // Serves on `listener` until the shutdown channel is found closed after
  // serving stopped; an unexpected stop is logged and the same port rebound
  // every 2.3 s until that works or shutdown is requested. Never fails.
  void serve(std::unique_ptr<dashboardListener> listener);

  // Ends the current serving round as if the socket had failed (tests, and
  // the end of a test run after the shutdown channel was closed).
  void stopServing();

  // The guarded route table: what every request runs.
  void handle(const httplib::Request& r, httplib::Response& w);
  // The guard alone: true when the request may go on; otherwise the refusal
  // is in `w`.
  bool guard(const httplib::Request& r, httplib::Response& w);

 private:
  using handlerFn = void (apiServer::*)(const httplib::Request&, httplib::Response&);
  handlerFn route(const std::string& path) const;
  // Runs before the library reads any body (see http_connection.h).
  httplib::Server::HandlerResponse preRoute(const httplib::Request& r, httplib::Response& w);
  void dispatch(const httplib::Request& r, httplib::Response& w);
  void configure(const std::shared_ptr<httplib::Server>& server);
  Result<std::unique_ptr<dashboardListener>> bindPort(int port);

  void pageHandler(const httplib::Request& r, httplib::Response& w);
  void iconHandler(const httplib::Request& r, httplib::Response& w);
  // Endpoints (endpoints.cpp).
  void apiPing(const httplib::Request& r, httplib::Response& w);
  void apiState(const httplib::Request& r, httplib::Response& w);
  void apiUpdate(const httplib::Request& r, httplib::Response& w);
  void apiOpenUpdate(const httplib::Request& r, httplib::Response& w);
  void apiStart(const httplib::Request& r, httplib::Response& w);
  void apiStop(const httplib::Request& r, httplib::Response& w);
  void apiQuit(const httplib::Request& r, httplib::Response& w);
  void apiConfig(const httplib::Request& r, httplib::Response& w);
  void apiConfigMerge(const httplib::Request& r, httplib::Response& w);
  // Link, app-focus and link-test endpoints (links.cpp).
  void apiAdapters(const httplib::Request& r, httplib::Response& w);
  void apiPathsAdd(const httplib::Request& r, httplib::Response& w);
  void apiPathsRemove(const httplib::Request& r, httplib::Response& w);
  void apiPathsToggle(const httplib::Request& r, httplib::Response& w);
  void apiPathsOrder(const httplib::Request& r, httplib::Response& w);
  void apiApps(const httplib::Request& r, httplib::Response& w);
  void apiAppRules(const httplib::Request& r, httplib::Response& w);
  void apiLinkTest(const httplib::Request& r, httplib::Response& w);
  AdapterScanner& scanner();
  appTracker& apps();
  Result<void> writeConfigFile(const Config& config);
  // setConfig and the file write of a link change made under configEditMu;
  // on failure the reply is written and the engine keeps `before`.
  bool storeLinkChange(httplib::Response& w, const Config& before, const Config& after);

  friend class connectionTasks;
  void connectionStarted();
  void connectionEnded();
  // Starts a task that acts on the engine after its reply (applying new
  // settings); the server's end waits for every such task, so none outlives
  // the engine it was given.
  void startEngineTask(std::string name, std::function<void()> task);

  engine& engine_;
  ProxyView& proxy_;
  std::shared_ptr<Signal> quit_;
  apiHooks hooks_;
  serveLimits limits_;
  const std::string token_;
  std::atomic<int> port_;

  const std::shared_ptr<connectionRegistry> registry_ = std::make_shared<connectionRegistry>();

  std::mutex serveMu_;
  std::shared_ptr<httplib::Server> serving_;  // guarded by serveMu_

  std::mutex connMu_;
  std::condition_variable connDone_;
  int connections_ = 0;  // guarded by connMu_: connection tasks still running

  std::mutex engineTasksMu_;
  std::vector<TaskHandle> engineTasks_;  // guarded by engineTasksMu_: finished ones dropped on the next start
};

}  // namespace korvane
