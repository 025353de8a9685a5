// DatagramSocket: the protocol core's view of one link's UDP socket. The bond
// library sees links only through this interface; net/ implements it over the
// OS (bound to the link's address, pinned to its interface) and tests use
// in-memory fakes (tests/testing/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace korvane {

// An IPv4 UDP endpoint.
struct UdpAddress {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;

  bool operator==(const UdpAddress&) const = default;
  // "a.b.c.d:port"
  std::string toString() const;
  // Parses "a.b.c.d:port" or, with a separate port, "a.b.c.d".
  static std::optional<UdpAddress> parse(std::string_view hostPort);
  static std::optional<UdpAddress> fromIp(std::string_view ip, uint16_t port);
};

// The error a call returns once the socket is closed ("use of closed network
// connection"); compare with err.is(socketClosedError()).
const Error& socketClosedError();
// The error a receive returns when its deadline passed ("i/o timeout").
const Error& socketTimeoutError();

// Thread-safety: send and receive may run concurrently from different threads,
// and close() may be called from any thread at any time: it wakes every
// blocked call (which then returns socketClosedError()) and the OS resource is
// released only once no call uses it any more.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Sends one datagram: to `to` when given (unconnected socket), else to the
  // connected peer. Returns the bytes sent.
  virtual Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) = 0;

  // Receives one datagram into `buffer`, waiting at most until `deadline`.
  // Returns its length (a longer datagram is truncated to the buffer) and, when
  // `from` is given, the sender's address.
  virtual Result<size_t> receive(std::span<uint8_t> buffer, UdpAddress* from, SteadyTime deadline) = 0;

  // Idempotent; see the thread-safety note above.
  virtual void close() = 0;
  virtual bool isClosed() const = 0;

  // The local address the socket is bound to.
  virtual UdpAddress localAddress() const = 0;
};

}  // namespace korvane
