// The socket calls of the proxy's listening and client side, kept apart from
// the request logic: the listening socket, accepting with a wake-up, reads
// with a deadline and whole writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "proxy/socket_fd.h"

namespace korvane {

// A TCP socket listening on 127.0.0.1:port; the error is the system's.
Result<socketFd> listenLoopback(int port);

// A wake-up handle for waitAccept; signalled by wakeUp.
socketFd makeWakeHandle();
void wakeUp(int wakeFd);

struct acceptedClient {
  socketFd fd;
  int sourcePort = 0;  // the client's TCP port, 0 when unknown
};
enum class acceptOutcome { accepted, woken, failed };
// Waits for a client on `listenFd` or a signal on `wakeFd`.
acceptOutcome waitAccept(int listenFd, int wakeFd, acceptedClient& out);

enum class readOutcome { data, closed, timedOut, failed };
// Appends up to `most` bytes from `fd` to `buffer`, waiting until `deadline`.
readOutcome readSome(int fd, std::string& buffer, size_t most, SteadyTime deadline);

// Writes all of `bytes`; false on any error (the peer went away).
bool writeAll(int fd, std::string_view bytes);

// Switches a socket to non-blocking mode.
void setNonBlocking(int fd);

}  // namespace korvane
