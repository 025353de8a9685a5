// The OS UDP socket behind DatagramSocket, and IPv4 name resolution.
//
// A UdpSocket is bound to one local IPv4 address and port, optionally pinned to
// an interface and connected to one remote. send and receive do not allocate;
// close() from any thread wakes blocked calls at once (see DatagramSocket).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/datagram_socket.h"
#include "common/error.h"
#include "net/pin.h"

namespace korvane {

// Generous buffers: a bonded link carries bursts of full-size datagrams.
inline constexpr int kUdpSocketBufferBytes = 4 * 1024 * 1024;

struct UdpSocketOptions {
  // 0.0.0.0 binds every address; port 0 lets the system choose.
  UdpAddress local{};
  // Above 0: pinned to this interface (pinLinkFD) before bind and connect.
  int ifIndex = 0;
  // When set, the socket is connected to it and send may omit the address.
  std::optional<UdpAddress> remote;
  // SO_RCVBUF and SO_SNDBUF; 0 leaves the system's default. A size the system
  // refuses is not an error (the socket still works, only with less buffer).
  int bufferBytes = kUdpSocketBufferBytes;
};

// A DatagramSocket that also lends its system handle to socket-option calls.
class UdpSocket : public DatagramSocket {
 public:
  // Runs `fn` with the handle while keeping it open; socketClosedError() when
  // the socket is closed.
  virtual Result<void> withHandle(const std::function<Result<void>(NativeSocket)>& fn) = 0;
};

// Opens the socket. Errors name the step: "listen udp 1.2.3.4:0: <reason>" for
// the socket, pin or bind, "dial udp <remote>: <reason>" for the connect.
Result<std::unique_ptr<UdpSocket>> openUdpSocket(const UdpSocketOptions& options);

// Resolves `host` (dotted IPv4 text, or a name looked up by the system
// resolver) to its first IPv4 address: "lookup <host>: <reason>" on failure.
Result<std::array<uint8_t, 4>> resolveIPv4(std::string_view host);

// Resolves "host:port" (a bracketed host is accepted) to an IPv4 UDP address.
// Errors: "address <text>: missing port in address", "address <text>: invalid
// port", or the lookup error.
Result<UdpAddress> resolveUdpAddress(std::string_view hostPort);

}  // namespace korvane
