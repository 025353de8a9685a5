#include "dashboard/api_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>

#include "common/log.h"
#include "common/task.h"
#include "crypto/compare.h"
#include "dashboard/reply.h"
#include "dashboard/web_files.h"

namespace korvane {

namespace {

constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr auto kRebindPause = std::chrono::milliseconds(300);
constexpr auto kRebindRetry = std::chrono::seconds(2);
// Requests served on one connection before it is closed; the page polls about
// once a second over a kept-alive connection.
constexpr size_t kKeepAliveRequests = 100000;
constexpr int kListenBacklog = 128;

constexpr std::array<std::pair<const char*, const char*>, 4> kGuardHeaders{{
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
     "script-src 'self' 'unsafe-inline'; connect-src 'self'"},
}};

bool isPublicPath(const std::string& path) {
  return path == "/" || path == "/icon.png" || path == "/icon.svg" || path == "/favicon.ico";
}

// Only SO_REUSEADDR, as an ordinary listener has: with SO_REUSEPORT a second
// instance could bind the very port the first one serves.
void reuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

std::string fallbackBytes() {
  std::string text = KORVANE_TOKEN_FALLBACK;
  if (text.empty()) text = "0";
  std::string out;
  while (out.size() < kTokenLength) out += text;
  out.resize(kTokenLength);
  return out;
}

}  // namespace

// One task per accepted connection. It keeps the httplib server alive until
// its connections end, so a rebind never frees a server still in use. When no
// task can be started, the connection is closed at once and serving goes on.
class connectionTasks : public httplib::TaskQueue {
 public:
  connectionTasks(apiServer& owner, std::shared_ptr<httplib::Server> server)
      : owner_(owner), server_(std::move(server)) {}

  void enqueue(std::function<void()> fn) override {
    owner_.connectionStarted();
    apiServer* owner = &owner_;
    auto work = std::make_shared<std::function<void()>>(std::move(fn));
    auto task = [work, server = server_, owner] {
      struct ended {
        apiServer* owner;
        ~ended() { owner->connectionEnded(); }
      } guard{owner};
      (*work)();
    };
    try {
      if (owner_.hooks_.startTask) {
        owner_.hooks_.startTask("dashboard-conn", std::move(task));
      } else {
        safeGo("dashboard-conn", std::move(task));
      }
    } catch (const std::exception& e) {
      writeLogf("dashboard API: no task for a connection ({}) - it is closed", e.what());
      guardedHttpServer::refuseOnThisThread(true);
      (*work)();
      guardedHttpServer::refuseOnThisThread(false);
      owner_.connectionEnded();
    }
  }
  // Connections finish on their own; the serving loop must not wait for them.
  void shutdown() override {}

 private:
  apiServer& owner_;
  std::shared_ptr<httplib::Server> server_;
};

const Error& errServerClosed() {
  static const Error error("http: Server closed");
  return error;
}

std::string newToken(crypto::RandomSource& random) {
  std::array<uint8_t, kTokenLength> bytes{};
  if (!random.fill(bytes)) {
    const std::string fallback = fallbackBytes();
    std::memcpy(bytes.data(), fallback.data(), bytes.size());
  }
  std::string token(kTokenLength, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) token[i] = kTokenAlphabet[bytes[i] % kTokenAlphabet.size()];
  return token;
}

std::string newToken() { return newToken(crypto::systemRandom()); }

apiServer::apiServer(engine& owner, ProxyView& proxy, int port, std::shared_ptr<Signal> quit,
                     apiHooks hooks, serveLimits limits)
    : engine_(owner),
      proxy_(proxy),
      quit_(std::move(quit)),
      hooks_(std::move(hooks)),
      limits_(limits),
      token_(newToken()),
      port_(port) {}

apiServer::~apiServer() {
  stopServing();
  {
    std::unique_lock lock(connMu_);
    connDone_.wait(lock, [this] { return connections_ == 0; });
  }
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lock(engineTasksMu_);
    tasks.swap(engineTasks_);
  }
  for (const TaskHandle& task : tasks) task.wait();
}

void apiServer::startEngineTask(std::string name, std::function<void()> task) {
  TaskHandle started = safeGo(std::move(name), std::move(task));
  std::lock_guard lock(engineTasksMu_);
  std::erase_if(engineTasks_, [](const TaskHandle& t) { return t.finished(); });
  engineTasks_.push_back(std::move(started));
}

void apiServer::connectionStarted() {
  std::lock_guard lock(connMu_);
  ++connections_;
}

void apiServer::connectionEnded() {
  std::lock_guard lock(connMu_);
  if (--connections_ == 0) connDone_.notify_all();
}

Result<std::unique_ptr<dashboardListener>> apiServer::bindPort(int port) {
  auto server = std::make_shared<guardedHttpServer>(limits_, registry_);
  socket_t listening = INVALID_SOCKET;
  server->set_socket_options([&listening](socket_t sock) {
    reuseAddressOnly(sock);
    listening = sock;
  });
  // Replies leave as a head write and a body write; with Nagle's algorithm on,
  // the body waits for the client's delayed acknowledgement of the head (about
  // 40 ms on every request). Set on the listener, the option is inherited by
  // every accepted connection.
  server->set_tcp_nodelay(true);
  if (port <= 0 || port > 65535 || !server->bind_to_port("127.0.0.1", port)) {
    return failf("listen tcp 127.0.0.1:{}: address unavailable", port);
  }
  server->set_socket_options(reuseAddressOnly);
  // The library listens with a backlog of 5: when the page and a few tabs open
  // their connections at once, the rest of the handshakes are dropped and
  // retried by the client a second later. Listening again only widens the queue.
  if (listening != INVALID_SOCKET) ::listen(listening, kListenBacklog);
  auto listener = std::make_unique<dashboardListener>();
  listener->server = std::move(server);
  listener->port = port;
  return listener;
}

Result<std::unique_ptr<dashboardListener>> apiServer::listen(int startPort) {
  for (int i = 0; i < kListenAttempts; ++i) {
    auto bound = bindPort(startPort + i);
    if (!bound) continue;
    port_.store(startPort + i);
    return bound;
  }
  return wrapFail("listen: %w", errServerClosed());
}

void apiServer::configure(const std::shared_ptr<httplib::Server>& server) {
  std::weak_ptr<httplib::Server> weak = server;
  server->new_task_queue = [this, weak]() -> httplib::TaskQueue* {
    return new connectionTasks(*this, weak.lock());
  };
  // Read and idle limits are the connection loop's (http_connection.h).
  server->set_write_timeout(limits_.write);
  server->set_keep_alive_max_count(kKeepAliveRequests);
  server->set_payload_max_length(limits_.maxBody);
  // The library's own refusals (a malformed request line, say) carry the
  // guard's headers too.
  httplib::Headers defaults;
  for (const auto& [key, value] : kGuardHeaders) defaults.emplace(key, value);
  server->set_default_headers(defaults);
  server->set_pre_routing_handler(
      [this](const httplib::Request& r, httplib::Response& w) { return preRoute(r, w); });
  // Requests with a body reach these after preRoute admitted them and the
  // library has read the body.
  auto all = [this](const httplib::Request& r, httplib::Response& w) { dispatch(r, w); };
  server->Get(".*", all);
  server->Post(".*", all);
  server->Put(".*", all);
  server->Patch(".*", all);
  server->Delete(".*", all);
  server->Options(".*", all);
  server->set_exception_handler([](const httplib::Request& r, httplib::Response& w, std::exception_ptr ep) {
    std::string what = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    writeLogf("dashboard API: {} {} failed: {}", r.method, r.path, what);
    textReply(w, 500, "internal error");
  });
}

void apiServer::serve(std::unique_ptr<dashboardListener> listener) {
  while (true) {
    std::shared_ptr<httplib::Server> server = listener->server;
    configure(server);
    {
      std::lock_guard lock(serveMu_);
      serving_ = server;
    }
    const bool closedByUs = server->listen_after_bind();
    {
      std::lock_guard lock(serveMu_);
      serving_.reset();
    }
    if (quit_->isClosed()) return;
    writeLogf("dashboard API listener stopped unexpectedly: {}",
              closedByUs ? errServerClosed().text() : std::string("accept failed"));
    server->stop();
    listener.reset();

    while (true) {
      if (quit_->waitFor(kRebindPause)) return;
      auto bound = bindPort(port());
      if (bound) {
        listener = std::move(*bound);
        break;
      }
      writeLogf("dashboard API relisten failed: {}", bound.error());
      if (quit_->waitFor(kRebindRetry)) return;
    }
    writeLogf("dashboard API listener recovered on {}", listener->address());
  }
}

void apiServer::stopServing() {
  std::shared_ptr<httplib::Server> server;
  {
    std::lock_guard lock(serveMu_);
    server = serving_;
  }
  if (server) server->stop();
}

apiServer::handlerFn apiServer::route(const std::string& path) const {
  static const std::unordered_map<std::string, handlerFn> kRoutes{
      {"/", &apiServer::pageHandler},
      {"/icon.png", &apiServer::iconHandler},
      {"/icon.svg", &apiServer::iconHandler},
      {"/favicon.ico", &apiServer::iconHandler},
      {"/api/quit", &apiServer::apiQuit},
      {"/api/apps", &apiServer::apiApps},
      {"/api/app-rules", &apiServer::apiAppRules},
      {"/api/ping", &apiServer::apiPing},
      {"/api/state", &apiServer::apiState},
      {"/api/link-test", &apiServer::apiLinkTest},
      {"/api/config", &apiServer::apiConfig},
      {"/api/start", &apiServer::apiStart},
      {"/api/update", &apiServer::apiUpdate},
      {"/api/open-update", &apiServer::apiOpenUpdate},
      {"/api/stop", &apiServer::apiStop},
      {"/api/adapters", &apiServer::apiAdapters},
      {"/api/paths/add", &apiServer::apiPathsAdd},
      {"/api/paths/remove", &apiServer::apiPathsRemove},
      {"/api/paths/toggle", &apiServer::apiPathsToggle},
      {"/api/paths/order", &apiServer::apiPathsOrder},
  };
  auto found = kRoutes.find(path);
  // Every unlisted path reaches the page handler, which answers 404.
  return found != kRoutes.end() ? found->second : &apiServer::pageHandler;
}

bool apiServer::guard(const httplib::Request& r, httplib::Response& w) {
  for (const auto& [key, value] : kGuardHeaders) replaceHeader(w, key, value);

  const std::string host = r.get_header_value("Host");
  const std::string portText = std::to_string(port());
  if (host != "127.0.0.1:" + portText && host != "localhost:" + portText) {
    textReply(w, 403, "host not allowed");
    return false;
  }
  if (r.method == "GET" && isPublicPath(r.path)) return true;
  const std::string key = r.get_header_value("X-Korvane-Key");
  const bool keyOK = crypto::constantTimeEqual(
      std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
      std::span(reinterpret_cast<const uint8_t*>(token_.data()), token_.size()));
  if (!keyOK) {
    textReply(w, 401, "invalid session key");
    return false;
  }
  return true;
}

void apiServer::dispatch(const httplib::Request& r, httplib::Response& w) {
  (this->*route(r.path))(r, w);
}

void apiServer::handle(const httplib::Request& r, httplib::Response& w) {
  if (guard(r, w)) dispatch(r, w);
}

httplib::Server::HandlerResponse apiServer::preRoute(const httplib::Request& r, httplib::Response& w) {
  using handled = httplib::Server::HandlerResponse;
  httpConnection* conn = currentHttpConnection();
  auto closing = [&] {
    if (conn) conn->closeAfterReply();
    replaceHeader(w, "Connection", "close");
  };
  if (!guard(r, w)) {
    closing();
    return handled::Handled;
  }
  if (conn) conn->admitted();

  const bool chunked = r.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  const std::string lengthText = r.get_header_value("Content-Length");
  if (!chunked && lengthText.empty()) {
    // No body: served here, so the library never waits for one.
    dispatch(r, w);
    return handled::Handled;
  }
  size_t length = 0;
  const auto parsed = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), length);
  const bool lengthOK = lengthText.empty() || (parsed.ec == std::errc() && parsed.ptr == lengthText.data() + lengthText.size());
  if (!lengthOK || length > limits_.maxBody) {
    textReply(w, 413, "request body too large");
    closing();
    return handled::Handled;
  }
  // The library reads bodies of these methods only; any other leaves its
  // body unread, so its connection must end with this request.
  if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH" && r.method != "DELETE") {
    if (length == 0 && !chunked) {
      dispatch(r, w);
      return handled::Handled;
    }
    closing();
  }
  return handled::Unhandled;
}

void apiServer::pageHandler(const httplib::Request& r, httplib::Response& w) {
  if (r.path != "/" && r.path != "/index.html") {
    notFoundReply(w);
    return;
  }
  auto page = builtinWebFile("index.html");
  if (!page) {
    textReply(w, 500, "aset UI hilang");
    return;
  }
  std::string text(*page);
  constexpr std::string_view kPlaceholder = "{{TOKEN}}";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + token_.size())) {
    text.replace(at, kPlaceholder.size(), token_);
  }
  replaceHeader(w, "Content-Type", "text/html; charset=utf-8");
  replaceHeader(w, "Cache-Control", "no-store");
  replaceHeader(w, "X-Frame-Options", "DENY");
  w.status = 200;
  w.body = std::move(text);
}

void apiServer::iconHandler(const httplib::Request& r, httplib::Response& w) {
  const bool svg = r.path == "/icon.svg";
  auto file = builtinWebFile(svg ? "icon.svg" : "icon.png");
  if (!file) {
    notFoundReply(w);
    return;
  }
  replaceHeader(w, "Content-Type", svg ? "image/svg+xml" : "image/png");
  replaceHeader(w, "Cache-Control", "max-age=86400");
  w.status = 200;
  w.body.assign(*file);
}

}  // namespace korvane
