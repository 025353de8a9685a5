// relayRunner: the running relay. Opens the UDP socket, starts the packet
// plane, the reader tasks ("relay-read-<n>", each calling handleDatagram with
// buffers of its own) and the timer task ("relay-timer": tick every 10 ms,
// maintain every 500 ms, a stats line every 60 s when anything changed), and
// stops them all.
//
// Thread-safety: start and stop are called by one task (main). failed() fires
// when a task ended on its own (a failure), so main can stop the process
// instead of running half-alive.
#pragma once

#include <memory>
#include <vector>

#include "common/signal.h"
#include "common/task.h"
#include "relay/packet_plane.h"
#include "relay/relay_config.h"
#include "relay/relay_server.h"

namespace korvane {

class relayRunner {
 public:
  relayRunner() = default;
  relayRunner(const relayRunner&) = delete;
  relayRunner& operator=(const relayRunner&) = delete;
  ~relayRunner() { stop(); }

  // `plane` outlives the runner.
  Result<void> start(const relayConfig& config, packetPlane& plane);
  // Stops the tasks and waits for them; idempotent.
  void stop();

  UdpAddress localAddress() const;
  const Signal& failed() const { return failed_; }
  relayServer* server() { return server_.get(); }

 private:
  void readLoop(int index);
  void timerLoop();

  std::shared_ptr<DatagramSocket> socket_;
  std::unique_ptr<relayServer> server_;
  packetPlane* plane_ = nullptr;
  Signal stop_;
  Signal failed_;
  std::vector<TaskHandle> tasks_;
  bool stopped_ = false;
};

}  // namespace korvane
