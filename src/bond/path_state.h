// pathState: the run-time state of one link of a session, and parseIPv4.
//
// Field ownership and thread-safety:
// - ID, Name, Kind, LocalIP, Priority, IfIndex, Enabled and `remote` are set
//   before the session starts using the link and are read-only afterwards.
// - The socket is reached through conn()/setConn()/closeConn(), guarded by a
//   small lock of its own. A caller works on its own reference to the socket,
//   so closeConn() may run on any thread while readers are blocked in it: the
//   blocked calls are woken by the socket's close() and the object is released
//   only when the last call using it has returned.
// - rtt, loss, jitter and rttSpikeCount are written by the link's reader, the
//   ping task and senders, and read by the scheduler and the dashboard: each is
//   a single atomic value, read and written whole (concurrent updates may
//   overwrite each other but never tear).
// - lastPong, started and the byte and packet counters are atomics.
// - altSrc is touched only by the link's reader task.
// - statsMu (reader-writer) guards rateUp, rateDown, spark and rateSamples, which
//   the rate sampler writes and the state payload reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/datagram_socket.h"
#include "common/error.h"
#include "common/rate_point.h"

namespace korvane {

// A link counts as alive while authenticated datagrams keep arriving at least
// this often.
inline constexpr int64_t kAliveWindowNanos = 15'000'000'000;

// One datagram received by recvDatagram.
struct receivedDatagram {
  size_t size = 0;
  // The sender, reported only for an unconnected socket (`remote` set).
  std::optional<UdpAddress> from;
};

class pathState {
 public:
  pathState() = default;
  pathState(const pathState&) = delete;
  pathState& operator=(const pathState&) = delete;

  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::string LocalIP;
  int64_t Priority = 0;
  int64_t IfIndex = 0;
  bool Enabled = false;

  // The server's address when the socket is unconnected (bond mode); absent
  // when the socket is connected to the server (probe, loop, preflight).
  std::optional<UdpAddress> remote;
  // The last unexpected server source address reported for this link.
  std::string altSrc;

  std::atomic<double> rtt{0};     // seconds, smoothed; 0 = no sample yet
  std::atomic<double> loss{0};    // 0 .. 0.5
  std::atomic<double> jitter{0};  // seconds, smoothed deviation
  std::atomic<int> rttSpikeCount{0};
  // Unix nanoseconds of the last authenticated datagram on this link; 0 = never.
  std::atomic<int64_t> lastPong{0};
  // Set when the session starts using the link, cleared when it closes.
  std::atomic<bool> started{false};

  mutable std::shared_mutex statsMu;
  double rateUp = 0;                   // bits per second, guarded by statsMu
  double rateDown = 0;                 // bits per second, guarded by statsMu
  std::vector<double> spark;           // guarded by statsMu
  std::vector<ratePoint> rateSamples;  // guarded by statsMu

  std::atomic<uint64_t> bytesUp{0};    // bytes of sealed datagrams sent
  std::atomic<uint64_t> bytesDown{0};  // bytes of datagrams that opened correctly
  std::atomic<uint64_t> pktsUp{0};
  std::atomic<uint64_t> pktsDown{0};

  // The link's socket, or nullptr once closed (or never opened).
  std::shared_ptr<DatagramSocket> conn() const;
  void setConn(std::shared_ptr<DatagramSocket> socket);
  // Marks the socket absent and closes it, waking every call blocked in it.
  // Returns false when there was no socket. Safe from any thread.
  bool closeConn();

  // Started, with a socket, and an authenticated datagram less than 15 s
  // before `nowUnixNanos`.
  bool alive(int64_t nowUnixNanos) const;

  // Sends one datagram to the server: to `remote` when set, else to the
  // connected peer. Without a socket: socketClosedError().
  Result<size_t> sendDatagram(std::span<const uint8_t> data) const;

  // Receives one datagram, waiting at most until `deadline`; reports the
  // sender when `remote` is set. Without a socket: socketClosedError().
  Result<receivedDatagram> recvDatagram(std::span<uint8_t> buffer,
                                        SteadyTime deadline = SteadyTime::max()) const;

 private:
  mutable std::mutex connMu_;
  std::shared_ptr<DatagramSocket> conn_;  // guarded by connMu_
  // Whether conn_ is set: written under connMu_, read without it by alive(),
  // which the send path asks of every link for every packet.
  std::atomic<bool> hasConn_{false};
};

// The four bytes of an IPv4 address text, also of an IPv4-mapped IPv6 address
// ("::ffff:10.77.0.2"); four zero bytes when the text is no address at all;
// nullopt for any other IPv6 address.
std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text);

}  // namespace korvane
