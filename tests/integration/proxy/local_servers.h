// Small loopback servers for proxy tests: an HTTP origin that records the
// heads it received and answers each connection once, and a TCP server that
// runs a scripted exchange per connection. Each serves until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/task.h"
#include "proxy/socket_fd.h"

namespace korvane::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serveOne) : serveOne_(std::move(serveOne)) {
    listen_ = socketFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_.get(), 256);
    socklen_t len = sizeof a;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = safeGo("test-server", [this] { run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    task_.wait();
    for (auto& t : conns_) t.wait();
  }
  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.push_back(safeGo("test-server-conn", [this, fd] {
        socketFd owned(fd);
        serveOne_(fd);
      }));
    }
  }

  std::function<void(int)> serveOne_;
  socketFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<TaskHandle> conns_;
  TaskHandle task_;
};

// Reads until the blank line that ends an HTTP head (or EOF); returns the head.
inline std::string readHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

inline void sendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace korvane::testing
