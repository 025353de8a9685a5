// DatagramSocket: the protocol core's view of one link's UDP socket. The bond
// library sees links only through this interface; net/ implements it over the
// OS (bound to the link's address, pinned to its interface) and tests use
// in-memory fakes (tests/testing/).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// The error a send returns when the socket's send buffer is full: the datagram
// is dropped, as the network would drop it, and the sender goes on.
const Error& socketBufferFullError();

// Thread-safety: send and receive may run concurrently from different threads,
// and close() may be called from any thread at any time: it wakes every
// blocked call (which then returns socketClosedError()) and the OS resource is
// released only once no call uses it any more.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Sends one datagram: to `to` when given (unconnected socket), else to the
  // connected peer. Returns the bytes sent. Never waits: with the send buffer
  // full it fails with socketBufferFullError().
  virtual Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) = 0;

  // Sends `data` as consecutive datagrams of `segmentSize` bytes each (the
  // last may be shorter), to `to` or the connected peer, in one system call
  // where the system can cut them itself. Returns the bytes sent. This default
  // sends them one by one and stops at the first refusal.
  virtual Result<size_t> sendSegments(std::span<const uint8_t> data, size_t segmentSize, const UdpAddress* to) {
    return sendEach(data, segmentSize, [&](std::span<const uint8_t> one) { return send(one, to); });
  }

  // Receives one datagram into `buffer`, waiting at most until `deadline`.
  // Returns its length (a longer datagram is truncated to the buffer) and, when
  // `from` is given, the sender's address.
  virtual Result<size_t> receive(std::span<uint8_t> buffer, UdpAddress* from, SteadyTime deadline) = 0;

  // For a socket bound to every address (0.0.0.0) of a host with several:
  // receive() that also reports the local address the datagram was sent to
  // (0.0.0.0 when the socket cannot tell), and send() to `to` from the local
  // address `localIp` (0.0.0.0: the system's choice). A peer whose socket is
  // connected to one of our addresses accepts only replies from that address.
  // Sockets that cannot do this behave as receive() and send().
  virtual Result<size_t> receiveTo(std::span<uint8_t> buffer, UdpAddress* from, std::array<uint8_t, 4>* localIp,
                                   SteadyTime deadline) {
    if (localIp != nullptr) *localIp = {};
    return receive(buffer, from, deadline);
  }
  virtual Result<size_t> sendFrom(std::span<const uint8_t> data, const UdpAddress& to,
                                  const std::array<uint8_t, 4>& /*localIp*/) {
    return send(data, &to);
  }

  // sendSegments from the local address `localIp`, as sendFrom.
  virtual Result<size_t> sendSegmentsFrom(std::span<const uint8_t> data, size_t segmentSize, const UdpAddress& to,
                                          const std::array<uint8_t, 4>& localIp) {
    return sendEach(data, segmentSize, [&](std::span<const uint8_t> one) { return sendFrom(one, to, localIp); });
  }

  // Idempotent; see the thread-safety note above.
  virtual void close() = 0;
  virtual bool isClosed() const = 0;

  // The local address the socket is bound to.
  virtual UdpAddress localAddress() const = 0;

 protected:
  // Hands `data` to `sendOne` as consecutive datagrams of `segmentSize` bytes
  // (the last may be shorter); stops at the first refusal. Returns the bytes sent.
  static Result<size_t> sendEach(std::span<const uint8_t> data, size_t segmentSize,
                                 const std::function<Result<size_t>(std::span<const uint8_t>)>& sendOne);
};

}  // namespace korvane
