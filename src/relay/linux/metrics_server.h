// metricsServer: a minimal HTTP/1.1 listener for the relay's metrics. It
// answers "GET /metrics" (and HEAD) with the text `render` returns, one
// request per connection, and nothing else (404, 405, 400). Connections are
// served one at a time by the task "relay-metrics"; a client gets 2 s to send
// its request head (at most 8 KiB) and the reply is written whole, so a slow
// or silent scraper holds the endpoint for at most that long and never
// touches the relay's data path.
//
// Thread-safety: start and stop are called by one task; `render` runs on the
// server's task.
#pragma once

#include <functional>
#include <string>

#include "common/datagram_socket.h"
#include "common/error.h"
#include "common/task.h"

namespace korvane {

class metricsServer {
 public:
  metricsServer() = default;
  metricsServer(const metricsServer&) = delete;
  metricsServer& operator=(const metricsServer&) = delete;
  ~metricsServer() { stop(); }

  // Listens on `at` (port 0 lets the system choose) and starts serving.
  Result<void> start(const UdpAddress& at, std::function<std::string()> render);
  // Stops serving and waits for the task; idempotent.
  void stop();
  // The bound address (with the port the system chose).
  UdpAddress localAddress() const { return local_; }

 private:
  void serve();
  void answer(int connection);

  int listenFd_ = -1;
  int wakeFd_ = -1;
  UdpAddress local_{};
  std::function<std::string()> render_;
  TaskHandle task_;
};

// The reply to one request head (pure, for the server and its tests).
std::string metricsReply(std::string_view requestHead, const std::function<std::string()>& render);

}  // namespace korvane
