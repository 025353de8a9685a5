#include "dashboard/http_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvane {

namespace {

thread_local httpConnection* tCurrent = nullptr;
thread_local bool tRefuse = false;

// After a reply on a connection that is closing: how long, and how much, the
// client's unread bytes are drained before the close, so that the reply is
// not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;
constexpr size_t kReadChunk = 4096;
// How often a connection waiting for its next request looks whether the
// server has stopped.
constexpr auto kStopCheck = std::chrono::milliseconds(200);
// The request line is looked at before the library parses it; longer lines
// are the library's to refuse.
constexpr size_t kRequestLineLimit = 8192;

// The methods the library's request parser accepts.
bool parserKnowsMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 10> kKnown{"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                          "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(kKnown.begin(), kKnown.end(), method) != kKnown.end();
}

int msUntil(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000)) + 1;
}

// Waits for `events` until `deadline`; true when the socket is ready (or has
// failed, which the next call then reports).
bool waitReady(int fd, short events, SteadyTime deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, msUntil(deadline));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && steadyNow() < deadline) continue;
    return false;
  }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_in addr{};
  socklen_t size = sizeof(addr);
  const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &size)
                       : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  if (got != 0 || addr.sin_family != AF_INET) return;
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)) != nullptr) ip = text;
  port = ntohs(addr.sin_port);
}

}  // namespace

// The socket of one connection as the library reads and writes it: reads are
// buffered (the library's line reader takes a byte at a time) and end at the
// current request's deadline; each wait to write ends after the write limit.
class connectionStream final : public httplib::Stream {
 public:
  connectionStream(httpConnection& conn, const serveLimits& limits) : conn_(conn), limits_(limits) {}

  // Waits up to the idle limit for the next request's first byte. True when
  // there is something to read (or the peer closed, which the read reports).
  // Looks every kStopCheck whether `stopped` says the server has stopped.
  template <typename Stopped>
  bool waitForRequest(Stopped stopped) {
    if (off_ < buffer_.size()) return true;
    const SteadyTime end = steadyNow() + limits_.idle;
    while (!stopped()) {
      const SteadyTime slice = std::min(end, steadyNow() + kStopCheck);
      if (waitReady(conn_.fd_, POLLIN, slice)) return true;
      if (steadyNow() >= end) return false;
    }
    return false;
  }

  void beginRequest() {
    const SteadyTime now = steadyNow();
    headDeadline_ = now + limits_.head;
    requestDeadline_ = now + limits_.request;
  }

  // Reads the request line ahead of the parser and, when its method is one
  // the parser would refuse before any header is read, presents it as TRACE.
  void presentUnknownMethodAsTrace() {
    while (buffer_.find("\r\n", off_) == std::string::npos && buffer_.size() - off_ < kRequestLineLimit) {
      if (!fill()) return;
    }
    const size_t space = buffer_.find(' ', off_);
    const size_t lineEnd = buffer_.find("\r\n", off_);
    if (space == std::string::npos || lineEnd == std::string::npos || space > lineEnd || space == off_) return;
    if (parserKnowsMethod(std::string_view(buffer_).substr(off_, space - off_))) return;
    buffer_.replace(off_, space - off_, "TRACE");
  }

  bool is_readable() const override {
    return off_ < buffer_.size() || waitReady(conn_.fd_, POLLIN, deadline());
  }
  bool is_writable() const override {
    return waitReady(conn_.fd_, POLLOUT, steadyNow() + limits_.write);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= buffer_.size() && !fill()) return lastRead_;
    const size_t n = std::min(size, buffer_.size() - off_);
    std::memcpy(ptr, buffer_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      if (!waitReady(conn_.fd_, POLLOUT, steadyNow() + limits_.write)) return -1;
      const ssize_t n = ::send(conn_.fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(conn_.fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(conn_.fd_, false, ip, port); }
  socket_t socket() const override { return conn_.fd_; }

 private:
  // Before the guard has admitted the request, the head's deadline applies.
  SteadyTime deadline() const { return conn_.guardRan_ ? requestDeadline_ : headDeadline_; }

  // Appends what the socket has within the deadline; false at its end, on an
  // error or when the deadline passed (lastRead_ says which for read()).
  bool fill() {
    if (off_ > 0 && off_ == buffer_.size()) {
      buffer_.clear();
      off_ = 0;
    }
    char chunk[kReadChunk];
    while (true) {
      if (!waitReady(conn_.fd_, POLLIN, deadline())) {
        lastRead_ = -1;
        return false;
      }
      const ssize_t n = ::recv(conn_.fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        lastRead_ = n < 0 ? -1 : 0;
        return false;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  httpConnection& conn_;
  const serveLimits& limits_;
  std::string buffer_;
  size_t off_ = 0;
  ssize_t lastRead_ = 0;
  SteadyTime headDeadline_{};
  SteadyTime requestDeadline_{};
};

httpConnection* currentHttpConnection() { return tCurrent; }

void httpConnection::admitted() {
  guardRan_ = true;
  registry_.setPhase(*this, phase::admitted);
}

bool connectionRegistry::admit(httpConnection& conn, size_t limit) {
  std::lock_guard lock(mu_);
  size_t counted = 0;
  httpConnection* victim = nullptr;
  for (httpConnection* other : live_) {
    if (other->shed_) continue;  // already on its way out
    ++counted;
    if (other->phase_ == httpConnection::phase::admitted) continue;
    if (victim == nullptr || other->since_ < victim->since_) victim = other;
  }
  if (counted >= limit) {
    if (victim == nullptr) return false;
    // Wakes the victim's thread, which then ends and closes its socket; it
    // leaves the registry before closing, so this never hits a reused number.
    victim->shed_ = true;
    ::shutdown(victim->fd_, SHUT_RDWR);
  }
  live_.push_back(&conn);
  return true;
}

void connectionRegistry::leave(httpConnection& conn) {
  std::lock_guard lock(mu_);
  live_.remove(&conn);
}

void connectionRegistry::setPhase(httpConnection& conn, httpConnection::phase p) {
  std::lock_guard lock(mu_);
  conn.phase_ = p;
  conn.since_ = steadyNow();
}

size_t connectionRegistry::size() {
  std::lock_guard lock(mu_);
  return live_.size();
}

void guardedHttpServer::refuseOnThisThread(bool on) { tRefuse = on; }

bool guardedHttpServer::process_and_close_socket(socket_t sock) {
  httpConnection conn(sock, *registry_);
  if (tRefuse || !registry_->admit(conn, limits_.maxConnections)) {
    ::close(sock);
    return false;
  }
  connectionStream stream(conn, limits_);
  bool ok = true;
  // The library's keep-alive count is honoured as its own loop would.
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    registry_->setPhase(conn, httpConnection::phase::idle);
    if (!stream.waitForRequest([this] { return svr_sock_ == INVALID_SOCKET; })) break;
    registry_->setPhase(conn, httpConnection::phase::head);
    conn.guardRan_ = false;
    stream.beginRequest();
    stream.presentUnknownMethodAsTrace();
    bool peerClosing = false;
    tCurrent = &conn;
    ok = process_request(stream, left == 1, peerClosing, nullptr);
    tCurrent = nullptr;
    // A request refused before the guard ran (unparsable, say) may have left
    // its headers or body unread: they must not be read as a request.
    if (!ok || peerClosing || conn.closeAfterReply_ || !conn.guardRan_) break;
  }

  // Closing with unread bytes would reset the connection and could destroy
  // the reply on its way: say we are done, then drain a little first.
  ::shutdown(sock, SHUT_WR);
  const SteadyTime lingerEnd = steadyNow() + kLingerTime;
  size_t drained = 0;
  char chunk[kReadChunk];
  while (drained < kLingerBytes && waitReady(sock, POLLIN, lingerEnd)) {
    const ssize_t n = ::recv(sock, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  registry_->leave(conn);
  ::close(sock);
  return ok;
}

}  // namespace korvane
