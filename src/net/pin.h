// Interface pinning: makes a socket send through one adapter whatever the
// routing table says. On Linux this is SO_BINDTOIFINDEX, set before the socket
// binds and connects.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/datagram_socket.h"
#include "common/error.h"

namespace korvane {

// A raw socket handle (a file descriptor on Linux).
using NativeSocket = std::intptr_t;

// Pins an open link socket to interface `ifIndex`. `socket` may be null ("no
// socket"); an index below 1 is refused ("adapter has no interface index
// (re-pick it in Settings)"). `localIP` is accepted and not used. A socket that
// has no system handle (not one of ours) gives the system's invalid-argument
// error. A failed pin leaves the socket unpinned.
Result<void> pinLinkSocket(DatagramSocket* socket, int ifIndex, std::string_view localIP);

// Pins a raw handle before it binds and connects; an index below 1 is refused
// ("adapter has no interface index"). Returns the system's error, if any.
Result<void> pinLinkFD(NativeSocket fd, int ifIndex);

}  // namespace korvane
