// session: one authenticated connection to the bonding server, carried over the
// UDP sockets of all links at once.
//
// Sending: sendPacket classes a tunnel packet (TCP ordered, the rest direct),
// asks the scheduler (or the app-focus callback) for a link, numbers it, seals
// it in place and sends it; every k ordered packets the FEC encoder adds parity
// shards, sent on another link. Receiving: the per-link readers (loops.h) hand
// every datagram to handleDatagram, which opens it in place and dispatches it
// by type; ordered data passes the FEC decoder and the reorder buffer, direct
// data goes straight to `deliver`.
//
// Life: created by newSession (no tasks started), running once its caller has
// started the loops of loops.h, closed by close(). Not reused.
//
// Thread-safety and ownership:
// - The configuration callbacks (appPath, onNotice, deliverFlush), dropEvery and the clock
//   are set by the creator after newSession and before traffic flows; they are
//   read-only afterwards.
// - sendPacket runs on one task at a time (it alone uses the FEC encoder).
//   send may run concurrently from the ping task and the readers; the
//   channel's send lock serialises sealing.
// - handleDatagram runs on every link's reader at once. The channel's receive
//   lock, the FEC decoder's lock and the reorder buffer's lock serialise what
//   they share; every counter is atomic.
// - `mu` guards the sequence counters and the flow cache; it is never held
//   across a socket call or a call into the scheduler.
// - `deliver` runs on reader tasks: at once for direct traffic, inside the
//   reorder buffer's lock for ordered traffic; it must not call back into the
//   reorder buffer.
// - close() may run on any thread, any number of times.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bond/channel.h"
#include "bond/fec.h"
#include "bond/flow_cache.h"
#include "bond/handshake.h"
#include "bond/path_state.h"
#include "bond/rate_probe.h"
#include "bond/delay_equalizer.h"
#include "bond/reorder_buffer.h"
#include "bond/resend.h"
#include "bond/sched.h"
#include "bond/send_batch.h"
#include "bond/sched_choose.h"
#include "common/clock.h"
#include "common/signal.h"

namespace korvane {

// Message types of sealed datagrams (the handshake's 1 and 2 travel unsealed).
inline constexpr uint8_t kMsgData = 3;
inline constexpr uint8_t kMsgPing = 4;
inline constexpr uint8_t kMsgPong = 5;
inline constexpr uint8_t kMsgParity = 7;
inline constexpr uint8_t kMsgNotice = 18;
inline constexpr uint8_t kMsgPreflightEnd = 19;
inline constexpr uint8_t kMsgConfig = 20;

// bondData: class, link index, 8-byte sequence, 0, then the IPv4 packet.
inline constexpr size_t kDataHeaderSize = 11;
void putDataHeader(uint8_t* at, uint8_t trafficClass, int link, uint64_t sequence);
// bondPing: link index and the sender's Unix nanoseconds.
inline constexpr size_t kPingSize = 9;
// A pong at least this long echoes an MTU probe.
inline constexpr size_t kProbePongMinSize = 200;
// The smallest IPv4 packet the session carries or delivers.
inline constexpr size_t kMinIPv4Packet = 20;

inline constexpr uint8_t kClassOrdered = 0;
inline constexpr uint8_t kClassDirect = 1;

// The clocks a session reads: Unix nanoseconds for liveness and ping stamps,
// the steady clock for the FEC decoder and the reorder buffer. Tests replace
// them; the defaults are the system clocks.
struct sessionClock {
  std::function<int64_t()> unixNanos = [] { return korvane::unixNanos(); };
  std::function<SteadyTime()> steady = [] { return steadyNow(); };
};

// One RTT sample (seconds) into a link's estimate, as the pong handler does:
// samples outside (0, 5) change nothing; the first sets rtt; later ones move
// jitter and rtt, following falls quickly and lasting rises from the third
// spike in a row on; every used sample takes 10 % off the loss estimate.
// Returns false when the sample was out of range.
bool applyRttSample(pathState& link, double sample);

// The loss estimate's moves, each clamped to 0..0.5: a send failure
// (0.9 x + 0.1), a read error (0.85 x + 0.15), a ping tick with an RTT sample
// (0.97 x).
void raiseLossOnSendFailure(pathState& link);
void raiseLossOnReadError(pathState& link);
void decayLossOnTick(pathState& link);

class session {
 public:
  using deliverFn = std::function<void(std::span<const uint8_t>)>;
  // The activity log: receives the formatted line.
  using logFn = std::function<void(std::string_view)>;
  // App-focus routing: a link index, or a negative number for "no rule".
  using appPathFn = std::function<int(std::span<const uint8_t>)>;
  using noticeFn = std::function<void(const std::string& version, const std::string& url,
                                      const std::string& message)>;

  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  // --- Identity, set at creation ---
  const uint8_t slot;
  const std::string clientIP;                 // "10.77.0.<slot>"
  const std::array<uint8_t, 4> clientBytes;   // the same as bytes
  const std::shared_ptr<channel> ch;          // nullptr: sends nothing, opens nothing
  // The links, in configuration order. The list is fixed for the session's
  // life; each pathState is shared with its creator (the engine shows them).
  const std::vector<std::shared_ptr<pathState>> paths;

  // --- Set by the creator before traffic flows ---
  appPathFn appPath;
  noticeFn onNotice;
  // Called when delivery may pause: by a link's reader before it waits for the
  // next datagram, and after every housekeeping pass. A `deliver` that holds
  // packets back to join them (tunnel offloads) hands them on here.
  std::function<void()> deliverFlush;
  int dropEvery = 0;  // drop every n-th received data datagram; 0 = off
  sessionClock clock;

  // --- Protocol machinery ---
  fecEncoder fecEnc;   // only sendPacket's task
  fecDecoder fecDec;   // thread-safe
  // Ordered packets pass the reorder buffer, then the equalizer, which holds
  // a striped flow's packets to the slowest link's delay.
  delayEqualizer equalizer;
  reorderBuffer reorder;
  linkSched sched;
  strategySetting strategy;
  // Copies of the latest ordered packets sent, for the relay's resend asks
  // (kept once the relay answers rate probes). Thread-safe.
  resendStore resends;

  // --- Counters ---
  std::atomic<uint64_t> fecRecover{0};
  std::atomic<uint64_t> rxDatagrams{0};
  std::atomic<uint64_t> rxDataCount{0};
  std::atomic<uint64_t> rxRejected{0};
  std::atomic<uint64_t> holesSkipped{0};
  // Packets of skipped holes that arrived afterwards and were delivered late;
  // refreshed with holesSkipped.
  std::atomic<uint64_t> lateDelivered{0};
  std::atomic<uint64_t> tunRead{0};
  std::atomic<uint64_t> tunSent{0};
  std::atomic<uint64_t> tunDropped{0};
  std::atomic<uint64_t> probeSeen{0};
  // Ordered packets sent again because the relay asked, and numbers we asked
  // the relay for.
  std::atomic<uint64_t> resent{0};
  std::atomic<uint64_t> resendAsked{0};
  // Datagrams a link's socket refused, a full send buffer among them: sends
  // never wait, the datagram is dropped and counted here.
  std::atomic<uint64_t> sendFailed{0};

  // --- Life ---
  std::atomic<bool> closed{false};
  Signal done;      // closed by close(); the loops end on it
  Signal noticeCh;  // closed at the first valid notice

  // Carries one IPv4 packet from the local side to the server. Never fails
  // visibly: refusals are counted in tunDropped. One task at a time.
  // `more`: more packets follow at once (the rest of one large read from the
  // tunnel device), so the datagram may wait in its link's batch; a packet
  // without `more` sends every batch, its own datagram included.
  void sendPacket(std::span<const uint8_t> packet, bool more = false);

  // Seals `payload` as `type` and sends it on link `index`. Does nothing for an
  // index outside the list or a link without a socket (or without a channel).
  void send(size_t index, uint8_t type, std::span<const uint8_t> payload);

  // Processes one datagram received on link `index`. The datagram is opened in
  // place: its bytes are overwritten (the reader's buffer is reused anyway).
  void handleDatagram(size_t index, std::span<uint8_t> datagram);

  // An opened bondData payload, received on link `index`.
  void handleData(std::span<const uint8_t> payload);
  // An opened bondNotice payload.
  void handleNotice(std::span<const uint8_t> payload);

  // Sends a rate probe on every enabled link with a socket (rate_probe.h).
  void sendRateProbes();
  // Sends, between probes, the map of every link that carried enough since
  // its last probe or map (rate_probe.h: kMsgLinkMap). Only to a relay that
  // answers probes.
  void sendLinkMaps();
  // When the last answer to a rate probe arrived (SteadyTime{} = never).
  SteadyTime lastRateAnswer() const {
    return SteadyTime{} + std::chrono::nanoseconds(lastRateAnswer_.load(std::memory_order_relaxed));
  }

  // Sends bondConfig (MTU high, MTU low, links mod 16) on every link, in order;
  // nothing when mtu < 1.
  void sendConfig(int mtu);

  // The first call sets `closed`, fires `done`, closes every link's socket and
  // clears `started`; later calls do nothing.
  void close();

  // The link and traffic class the scheduler gives `packet` (an IPv4 packet of
  // at least 20 bytes) now, under the current strategy; link -1 when no link
  // is usable. The app-focus callback is not consulted here.
  pathChoice choosePath(std::span<const uint8_t> packet);

  // The links as the scheduler sees them now (at most kSchedMaxLinks).
  size_t linkViews(std::array<linkView, kSchedMaxLinks>& out, int64_t nowUnixNanos) const;

  // The session's activity log.
  void logLine(std::string_view line) const {
    if (logf_) logf_(line);
  }

 private:
  friend std::shared_ptr<session> newSession(uint8_t, const handshake&,
                                             std::vector<std::shared_ptr<pathState>>, int, int,
                                             std::string_view, deliverFn, logFn);
  session(uint8_t slotValue, const handshake& hs, std::vector<std::shared_ptr<pathState>> links,
          int k, int p, std::string_view strategyName, deliverFn deliver, logFn logf);

  // Seals packet (payload already at [9, size - 16)) in place and sends it.
  void sendSealed(size_t index, uint8_t type, std::span<uint8_t> packet);
  // sendPacket but the final flush: classes, places, numbers and seals the
  // packet, then sends it or adds it to its link's batch.
  void sendOrBatch(std::span<const uint8_t> packet, bool more);
  // Sends link `index`'s batch, if any, and empties it.
  void flushBatch(size_t index);
  // The link's counters after a send of `datagrams` datagrams (`bytes` in
  // all): sent, or failed (which raises the link's loss estimate).
  void countSend(pathState& link, bool sent, size_t bytes, size_t datagrams);
  void handlePong(pathState& link, std::span<const uint8_t> payload);
  // An IPv4 packet for this session's tunnel address: at least 20 bytes,
  // destination 10.77.0.<slot>. Received and rebuilt packets alike.
  bool forUs(std::span<const uint8_t> packet) const;
  // Sends again the kept packets a resend ask names, each on the link where it
  // would arrive first other than the one that lost it.
  void answerResendAsk(std::span<const uint8_t> payload);
  // The reorder buffer's ask: sent on the alive link with the lowest RTT; false
  // when the relay does not answer rate probes or no link is usable.
  bool askResend(std::span<const resendRange> ranges, uint8_t lossyLinks);
  // Answers a rate probe received on link `index` with the link's receive count.
  void answerRateProbe(size_t index, const pathState& link, std::span<const uint8_t> payload);
  // A probe's link map (with or without its answer): what it tells the
  // equalizer and the reorder buffer.
  void notePeerMap(size_t index, const rateProbe& probe, std::span<const uint8_t> payload, SteadyTime now);
  // A relay's link map between its probes (kMsgLinkMap): a probe not answered.
  void noteLinkMap(size_t index, std::span<const uint8_t> payload);
  // Probes (`probes`) or, to a relay that answers them, maps between probes.
  void sendLinkNotes(bool probes);

  const deliverFn deliver_;
  const logFn logf_;

  std::mutex mu_;                               // guards seq_ and flows_
  std::array<uint64_t, 2> seq_{};               // next number of class 0 and 1
  flowCache flows_;
  // Every ordered number below this has been sent (sendPacket's task writes,
  // rate probes read).
  std::atomic<uint64_t> orderedSentBelow_{0};
  std::atomic<int64_t> lastRateAnswer_{0};  // steady nanoseconds; 0 = never
  // Per link, the numbers below this were mapped in an earlier probe or map
  // (the task of sendRateProbes and sendLinkMaps only).
  std::array<uint64_t, kSchedMaxLinks> mappedBelow_{};
  std::array<sendBatch, kSchedMaxLinks> batches_;  // sendPacket's task only
  bool batched_ = false;                           // some batch holds datagrams
  // orderedSentBelow_ once the batches are sent (sendPacket's task only).
  uint64_t batchedSentBelow_ = 0;
};

// Creates a ready session; starts no tasks. Strategy names other than "auto",
// "flow", "game" and "latency" become "auto"; FEC is on only for 2 <= k <= 16
// and 1 <= p <= 2. Every link's lastPong is set to now, so each counts as
// alive for its first 15 seconds.
std::shared_ptr<session> newSession(uint8_t slot, const handshake& hs,
                                    std::vector<std::shared_ptr<pathState>> links, int k, int p,
                                    std::string_view strategy, session::deliverFn deliver,
                                    session::logFn logf);

}  // namespace korvane
