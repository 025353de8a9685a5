// The relay loop: one epoll thread ("proxy-relay") that copies bytes both ways
// for every tunnelled connection. An idle connection holds only its two
// sockets and a small record; bytes are read into one loop-wide buffer and
// written straight on, and only what the receiver cannot take at once is kept
// per connection (in a buffer freed once drained), while reading from that
// side pauses. So memory follows the data in flight, not the number of
// connections.
//
// Half-close: when the client ends its upload, the destination's sending side
// is shut and the reply may flow for waitAfterUp more; when the destination
// ends, the client's sending side is shut and the upload may go on for
// waitAfterDown. Then both sockets are closed and the counters lowered.
//
// Thread-safe: add() may be called from any task. The destructor ends the
// loop and closes every connection still open.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "proxy/direct_path.h"
#include "proxy/socket_fd.h"

namespace korvane {

struct relayJob {
  socketFd client;
  socketFd outbound;
  std::string pendingUp;  // client bytes already read (request body, TLS hello), sent first
  std::shared_ptr<directProxyPath> path;
};

class relayLoop {
 public:
  relayLoop(proxyCounters& totals, std::chrono::milliseconds waitAfterUp,
            std::chrono::milliseconds waitAfterDown);
  ~relayLoop();
  relayLoop(const relayLoop&) = delete;
  relayLoop& operator=(const relayLoop&) = delete;

  // Takes over the job; the caller has already raised the totals' and the
  // path's active counts, which the loop lowers when the relay ends. Fails
  // only when the loop cannot run (the job's sockets are closed and the
  // counts lowered then).
  bool add(relayJob job);
  // Relays currently open.
  size_t open() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace korvane
