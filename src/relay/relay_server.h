// relayServer: the relay's protocol engine over one UDP socket.
//
// Intake (handleDatagram, called by the reader tasks with a datagram and its
// sender): hellos are checked (MAC, slot range, clock within the allowed skew,
// 10 minutes unless set, client random not seen before, rate per source) and
// answered, which installs a
// pending session for the slot and sends the version notice. Every other
// datagram is opened with the sessions of the slot its address belongs to;
// a datagram from an unknown address is tried only against sessions that can
// take a new link and whose channel could accept its counter, each session
// with a trial budget of its own. Datagrams longer than any a session sends
// are refused before any of this. The opened datagram teaches its session the link,
// confirms a pending session, and is dispatched by type: data to the packet
// plane (ordered data through FEC decoding and the reorder buffer first), pings
// answered with their whole payload, pongs into the link's RTT estimate,
// parity into the decoder, preflight end closing the session, config recorded.
//
// Timers (called by the timer task): tick every 10 ms (reorder holes), and
// maintain every 500 ms (pings on every link, scheduler and reorder-wait
// updates, forgetting silent links, expiring sessions, pruning rate limits).
//
// Outgoing traffic (sendToClient, from the packet plane) is scheduled over the
// client's links.
//
// Every length is checked before it is read; malformed input is a counted
// drop. The data path allocates nothing per packet: a reader's intakeBuffers
// hold the opened payload with room around it, so answers are sealed where
// they stand.
//
// Thread-safety: handleDatagram runs on several reader tasks at once, tick and
// maintain on the timer task, sendToClient on any task. Shared state is the
// session table (its own lock), the sessions (their own locks, see
// relay_session.h), the hello guard and the hello rate limiter (each its own
// lock, taken alone), and atomic counters.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <mutex>

#include "bond/handshake.h"
#include "bond/handshake_server.h"
#include "common/datagram_socket.h"
#include "crypto/random.h"
#include "relay/packet_plane.h"
#include "relay/relay_config.h"
#include "relay/relay_session.h"
#include "relay/relay_time.h"
#include "relay/session_table.h"
#include "relay/token_bucket.h"

namespace korvane {

// Largest UDP payload, and the working buffer a reader needs for it.
inline constexpr size_t kMaxDatagram = 65536;

struct intakeBuffers {
  std::array<uint8_t, kMaxDatagram + kFrameHeadroom + kFrameTailroom> scratch{};
  // Sessions a datagram from an unknown address is tried against.
  std::vector<std::shared_ptr<relaySession>> trials;
};

struct relayServerSettings {
  AuthKey key{};
  int minSlot = 2;
  int maxSlot = 32;
  // The version notice: "version\nupdate URL\nmessage".
  std::string noticeText;
  // FEC for traffic to the client; 0/0 = off.
  int fecK = 10;
  int fecP = 1;
  int64_t maxClockSkewSeconds = kRelayDefaultClockSkewSeconds;
  limiterSettings helloLimits{.perSourceRate = 4, .perSourceBurst = 20, .globalRate = 200, .globalBurst = 400};
  // Trial opening of datagrams from addresses not yet known: per session.
  trialBudget trials{};
  // Where sendToClient reads the time (tests replace it).
  std::function<relayNow()> clock = relayNow::current;
  // Log lines; never receives secrets.
  std::function<void(std::string_view)> log;
};

struct relayCounters {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> rejected{0};      // failed to open with any session
  std::atomic<uint64_t> hellos{0};
  std::atomic<uint64_t> helloAnswered{0};
  std::atomic<uint64_t> helloBad{0};      // wrong MAC or format
  std::atomic<uint64_t> helloSlot{0};     // slot outside the allowed range
  std::atomic<uint64_t> helloStale{0};    // clock too far from ours
  std::atomic<uint64_t> helloReplayed{0};
  std::atomic<uint64_t> helloLimited{0};  // over the rate
  std::atomic<uint64_t> helloFailed{0};   // could not be answered (key exchange)
  std::atomic<uint64_t> trialLimited{0};  // a session's trial budget was spent
  std::atomic<uint64_t> tooLong{0};       // longer than any datagram of a session
  std::atomic<uint64_t> malformed{0};     // opened, but the payload does not hold up
  std::atomic<uint64_t> spoofed{0};       // data whose source is not the client's address
};

class relayServer final : public clientPort {
 public:
  // `socket` is the relay's one UDP socket; `plane` outlives the server.
  relayServer(relayServerSettings settings, std::shared_ptr<DatagramSocket> socket, packetPlane& plane,
              crypto::RandomSource& random = crypto::systemRandom());

  // One received datagram, sent to our address `localIp` (0.0.0.0: unknown);
  // answers leave from that address. `work` belongs to the calling reader.
  void handleDatagram(std::span<const uint8_t> datagram, const UdpAddress& from, intakeBuffers& work, relayNow now,
                      const std::array<uint8_t, 4>& localIp = {});

  // Every 10 ms: reorder holes.
  void tick(relayNow now);
  // Every 500 ms: pings, scheduler, reorder wait, link and session expiry.
  void maintain(relayNow now);

  bool sendToClient(uint8_t slot, packetFrame& frame, bool more = false) override;

  // Ends every session (at shutdown).
  void closeAll();

  sessionTable& sessions() { return table_; }
  const relayCounters& counters() const { return counters_; }
  // One line of counters for the log.
  std::string statsLine() const;

 private:
  void handleHello(std::span<const uint8_t> datagram, const UdpAddress& from, relayNow now,
                   const std::array<uint8_t, 4>& localIp);
  void dispatch(const std::shared_ptr<relaySession>& session, int link, uint8_t type, size_t payloadSize,
                intakeBuffers& work, relayNow now);
  void handleData(relaySession& session, std::span<uint8_t> payload, intakeBuffers& work, relayNow now);
  void deliverOrdered(relaySession& session, std::span<const uint8_t> packet);
  bool fromClientAcceptable(const relaySession& session, std::span<const uint8_t> packet);
  void sendNotice(relaySession& session, const UdpAddress& to, const std::array<uint8_t, 4>& localIp);
  // The first stale hello of each source, with the measured skew (relay
  // minus client, seconds), so an operator sees why a client cannot connect.
  void logStaleHello(const UdpAddress& from, int64_t skew);
  void endSession(const std::shared_ptr<relaySession>& session, std::string_view why);
  void log(std::string_view text) const;

  const relayServerSettings settings_;
  const std::shared_ptr<DatagramSocket> socket_;
  packetPlane& plane_;
  crypto::RandomSource& random_;
  sessionTable table_;
  helloReplayGuard guard_;
  sourceLimiter helloLimiter_;
  relayCounters counters_;
  // The sessions of one tick; its capacity is kept (the timer task's alone).
  std::vector<std::shared_ptr<relaySession>> tickSessions_;
  // Sources whose stale hello was logged, so each is logged once; bounded.
  std::mutex staleLogMu_;
  std::unordered_set<uint32_t> staleLogged_;  // guarded by staleLogMu_
};

}  // namespace korvane
