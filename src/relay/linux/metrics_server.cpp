/*
 * Serves the relay's counters over HTTP from a single task. start() opens the listening socket and
 * an eventfd and launches serve(), which accepts a connection, has answer() read the head and send
 * the reply, and closes it before taking the next. metricsReply() builds the reply without
 * touching a socket. stop() writes to the eventfd, which both poll loops watch and neither reads,
 * so the signal stays visible until the task has ended.
 */
#include "relay/linux/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "relay/relay_log.h"

namespace korvane {
namespace {

constexpr size_t kMaxRequestHead = 8192;
constexpr int kRequestWaitMillis = 2000;

// Content-Length gives the body's size even when the body is left out, so a HEAD reply states what
// GET would carry.
std::string reply(std::string_view status, std::string_view contentType, const std::string& body, bool withBody) {
  std::string out = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
      status, contentType, body.size());
  if (withBody) out += body;
  return out;
}

std::string plain(std::string_view status, std::string_view text) {
  return reply(status, "text/plain; charset=utf-8", std::string(text) + "\n", true);
}

}  // namespace

std::string metricsReply(std::string_view head, const std::function<std::string()>& render) {
  const size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  // Guards the addition: npos + 1 wraps to 0 and would restart the search at the beginning of the
  // line. In "GET /metrics HTTP/1.1" the spaces are at 3 and 12.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // An empty head fails here as well, which answer() relies on to refuse an oversized one.
  if (lineEnd == std::string_view::npos || sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    return plain("400 Bad Request", "bad request");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Drops a query, so "/metrics?x=1" matches too; without a '?' find() gives npos and the whole
  // target stays.
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return plain("404 Not Found", "not found; the counters are at /metrics");
  if (method != "GET" && method != "HEAD") {
    std::string out = plain("405 Method Not Allowed", "method not allowed");
    // The + 2 steps over the first line break, placing the header directly after the status line.
    out.insert(out.find("\r\n") + 2, "Allow: GET, HEAD\r\n");
    return out;
  }
  // render() runs for HEAD too, because its length is needed.
  return reply("200 OK", "text/plain; version=0.0.4; charset=utf-8", render(), method == "GET");
}

Result<void> metricsServer::start(const UdpAddress& at, std::function<std::string()> render) {
  render_ = std::move(render);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("metrics: socket: {}", std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(at.port);
  std::memcpy(&sa.sin_addr, at.ip.data(), 4);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    // Saved before close(), which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    return failf("metrics: listen on {}: {}", at.toString(), std::strerror(saved));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  local_ = at;
  local_.port = ntohs(sa.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    ::close(fd);
    return failf("metrics: eventfd: {}", std::strerror(errno));
  }
  // Set after the last failure return, because stop() takes a negative value to mean there is
  // nothing to stop, and before the task starts, because serve() polls it.
  listenFd_ = fd;
  task_ = safeGo("relay-metrics", [this] { serve(); });
  return {};
}

void metricsServer::stop() {
  if (listenFd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  // The task must end before the descriptors are closed, since it may still be polling them; a
  // closed number could be reused for something else.
  task_.wait();
  ::close(listenFd_);
  ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

void metricsServer::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      relayLogf("metrics: poll: {}", std::strerror(errno));
      return;
    }
    // Checked before the listener, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Other errors pause for 100 ms: a connection left in the queue makes the next poll() return
    // at once, and the loop would spin.
    if (connection < 0) {
      // A connection reset before accept, or out of descriptors for a moment:
      // neither ends the endpoint.
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) ::poll(nullptr, 0, 100);
      continue;
    }
    answer(connection);
    ::close(connection);
  }
}

void metricsServer::answer(int connection) {
  std::string head;
  char buffer[2048];
  // One deadline covers the whole head, so a client sending single bytes cannot renew its time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMillis);
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Tested before each read, so the head can grow past the limit by up to one buffer: at exactly
    // 8192 bytes another 2048 may still be added.
    if (head.size() > kMaxRequestHead) {
      head.clear();  // answered as a bad request
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd fds[2] = {{connection, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The test for time left comes first because a negative timeout would make poll() wait
    // forever. Running out of time, a poll error or a stop ends the connection without a reply.
    if (left <= 0 || ::poll(fds, 2, static_cast<int>(left)) <= 0 || fds[1].revents != 0) return;
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    head.append(buffer, static_cast<size_t>(got));
  }
  const std::string out = metricsReply(head, render_);
  // One reply, written whole (no Nagle wait between pieces); a client that
  // stops reading is given up after the send timeout.
  const int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval sendWait{.tv_sec = kRequestWaitMillis / 1000, .tv_usec = 0};
  ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof sendWait);
  size_t sent = 0;
  while (sent < out.size()) {
    // send() may take only part of the reply, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a client that has gone into an error return instead of a SIGPIPE that
    // could end the process.
    const ssize_t n = ::send(connection, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(connection, SHUT_WR);
}

}  // namespace korvane
