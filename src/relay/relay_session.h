// relaySession: the relay's side of one client session (one successful
// handshake): its channel, the links learned from the source addresses of its
// authenticated datagrams, FEC decoding and reordering of the client's ordered
// traffic, and the scheduler, sequence numbers and FEC encoder of the traffic
// sent to the client.
//
// Links: every distinct source address of an authenticated datagram is one
// link, kept in a fixed table of kRelayMaxLinks entries whose index is the
// link's number for the scheduler and in pings. A link silent for
// kLinkForgetNanos is forgotten; when the table is full, a new address takes
// the place of the link silent the longest.
//
// Thread-safety (the session is shared by the reader tasks, the timer task and
// the plane's tasks):
// - linksMu_ guards the membership of the link table (active, address); the
//   statistics of a link are atomics, read and written whole.
// - sendMu_ guards the sequence counters and the FEC encoder.
// - flowMu_ guards the flow cache (the scheduler's "flow" strategy).
// - the channel, the scheduler, the FEC decoder and the reorder buffer lock
//   themselves.
// - outMu_ guards the queue of ordered packets between the reorder buffer
//   and the ordered sink; it is taken under the reorder lock (queueing) and
//   alone (draining), never across the sink. asksMu_ does the same for the
//   resend asks the reorder buffer makes.
// Lock order: the reorder buffer's lock, then outMu_ or asksMu_. The ordered sink runs
// under no lock and sends (linksMu_, flowMu_, the scheduler's lock, sendMu_,
// the channel's send lock, each taken alone and briefly). No lock is held
// across a socket send but batchMu_, taken alone around a batch's send.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "bond/channel.h"
#include "bond/fec.h"
#include "bond/send_batch.h"
#include "bond/flow_cache.h"
#include "bond/rate_probe.h"
#include "bond/delay_equalizer.h"
#include "bond/reorder_buffer.h"
#include "bond/resend.h"
#include "bond/sched.h"
#include "common/datagram_socket.h"
#include "relay/packet_plane.h"
#include "relay/relay_time.h"
#include "relay/token_bucket.h"

namespace korvane {

inline constexpr int kRelayMaxLinks = kSchedMaxLinks;
// A link that has sent nothing authenticated for this long is forgotten.
inline constexpr int64_t kLinkForgetNanos = 60'000'000'000;
// As on the client: a link is alive while it was heard from within 15 s.
inline constexpr int64_t kRelayAliveNanos = 15'000'000'000;
// The client's traffic arrives at full rate over links whose delays differ
// by up to the reorder wait: at 100 Mbit/s a 150 ms spread puts some 1300
// packets ahead of a hole, so the rule of 128 would skip holes whose packets
// are merely slow. A skipped packet that turns up is passed on: for TCP that
// is reordering, where a drop would be a loss. Holes the client's links prove
// lost are skipped at once (a rebuilt or late packet is still passed on).
// Ordered packets from a client without any parity after which the relay
// takes the client's FEC to be off: a client with FEC on sends parity after
// every block of at most 16.
inline constexpr uint64_t kNoParityAfter = 64;

// A link that has sent nothing for this long leaves its place to a new
// address of the same client (a NAT that moved it): a client pings every link
// twice a second.
inline constexpr int64_t kLinkQuietNanos = 3'000'000'000;

// Trial opens of datagrams from addresses that are not links yet: each
// session has a budget of its own, so junk aimed at the relay from many
// (spoofed) sources costs a bounded amount of work per session and never
// spends the budget of another session.
struct trialBudget {
  double rate = 100;  // per second
  double burst = 200;
};

inline constexpr reorderOptions kRelayReorderOptions{
    .aheadLimit = 4096, .deliverLate = true, .linkEvidence = true};

struct relayLink {
  bool active = false;   // guarded by the session's linksMu_
  UdpAddress address{};  // guarded by the session's linksMu_
  // Our address the client sends this link's datagrams to; replies leave
  // from it (0.0.0.0: the system's choice). Guarded by linksMu_.
  std::array<uint8_t, 4> localIp{};
  std::atomic<int64_t> lastSeen{0};  // Unix nanoseconds of the last authenticated datagram
  std::atomic<double> rtt{0};        // seconds, smoothed; 0 = no sample yet
  std::atomic<double> jitter{0};
  std::atomic<double> loss{0};
  std::atomic<int> spikes{0};
  // Counters keep running when an entry is reused for another address, so the
  // scheduler's rate deltas never go backwards.
  std::atomic<uint64_t> bytesUp{0};
  std::atomic<uint64_t> pktsUp{0};
  std::atomic<uint64_t> bytesDown{0};
  std::atomic<uint64_t> pktsDown{0};
};

// The links as the scheduler and senders see them at one moment.
struct linksSnapshot {
  std::array<linkView, kRelayMaxLinks> views{};
  std::array<UdpAddress, kRelayMaxLinks> addresses{};
  std::array<std::array<uint8_t, 4>, kRelayMaxLinks> localIps{};
  int active = 0;
};

struct relaySessionCounters {
  std::atomic<uint64_t> rxDatagrams{0};  // opened correctly
  std::atomic<uint64_t> rxData{0};
  std::atomic<uint64_t> rxParity{0};
  std::atomic<uint64_t> fecRecovered{0};
  std::atomic<uint64_t> rxDropped{0};  // malformed or refused payloads
  std::atomic<uint64_t> txData{0};
  std::atomic<uint64_t> txParity{0};
  std::atomic<uint64_t> txFailed{0};
  std::atomic<uint64_t> txResent{0};     // ordered packets sent again on the client's ask
  std::atomic<uint64_t> resendAsked{0};  // numbers asked of the client
};

class relaySession {
 public:
  // Receives the client's ordered packets in sequence, from inside the
  // reorder buffer's lock.
  using orderedSink = std::function<void(relaySession&, std::span<const uint8_t>)>;

  // fecK/fecP: FEC for traffic to the client until the client's own setting
  // is known (0/0 = off). A client uses one k:p for both directions and
  // refuses parity of another k, so the relay follows the client: the k of
  // its parity shards and p = 2 once a second shard index shows up; FEC off
  // once kNoParityAfter ordered packets came without any parity. The client's
  // traffic is decoded with fecK at first; a parity shard that names another
  // valid k switches the decoder to that k.
  relaySession(uint8_t slot, std::shared_ptr<channel> ch, int fecK, int fecP, orderedSink sink, relayNow now,
               trialBudget trials = {});
  relaySession(const relaySession&) = delete;
  relaySession& operator=(const relaySession&) = delete;

  uint8_t slot() const { return slot_; }
  // 10.77.0.<slot>
  const std::array<uint8_t, 4>& tunnelAddress() const { return tunnelAddress_; }
  channel& ch() const { return *ch_; }
  SteadyTime created() const { return created_; }
  relaySessionCounters& counters() { return counters_; }
  const relaySessionCounters& counters() const { return counters_; }

  // Confirmed once an authenticated datagram arrived (see sessionTable).
  bool confirmed() const { return confirmed_.load(); }
  // Marks it confirmed; true only for the call that did.
  bool confirm() { return !confirmed_.exchange(true); }
  // Set when the session is removed; its datagrams are then dropped.
  bool ended() const { return ended_.load(); }
  void end() { ended_.store(true); }

  // Tunnel MTU and link count from the client's bondConfig; 0 = not told.
  int clientMtu() const { return clientMtu_.load(); }
  int clientLinks() const { return clientLinks_.load(); }
  void setClientConfig(int mtu, int links) {
    clientMtu_.store(mtu);
    clientLinks_.store(links);
  }
  // Notice sent: the first call returns true.
  bool markNoticeSent(int which) { return !noticeSent_[which].exchange(true); }

  // Links ------------------------------------------------------------------

  // Records an authenticated datagram of `bytes` bytes from `from`, sent to
  // our address `localIp`, and returns its link index; `added` tells whether
  // the address was new.
  int learnLink(const UdpAddress& from, size_t bytes, int64_t nowNanos, bool& added,
                const std::array<uint8_t, 4>& localIp = {});
  // The index of the link with this address, or -1.
  int findLink(const UdpAddress& from) const;
  linksSnapshot snapshot(int64_t nowNanos) const;
  // Forgets links silent for `silentNanos`; returns their addresses.
  std::vector<UdpAddress> forgetSilentLinks(int64_t nowNanos, int64_t silentNanos = kLinkForgetNanos);
  int activeLinks() const;
  const relayLink& link(int index) const { return links_[index]; }
  relayLink& link(int index) { return links_[index]; }
  // The newest authenticated datagram on any link; 0 = none.
  int64_t lastHeard() const;

  // Whether a datagram from an address that is not one of its links may be
  // tried against this session: the session has not ended, and it still has a
  // place for a link (fewer links than the client said it has, or than the
  // table holds) or a link quiet for kLinkQuietNanos whose address the client
  // may have lost.
  bool canTakeLink(int64_t nowNanos) const;
  // Takes one trial open from the session's budget; false when it is spent.
  bool takeTrial(SteadyTime now);

  // A pong (the echo of one of our pings) arrived on link `index`: update its
  // RTT, jitter, spike count and loss estimates.
  void notePong(int index, std::span<const uint8_t> payload, int64_t nowNanos);

  // Receiving the client's ordered traffic -----------------------------------

  // One class-0 packet: recorded as an FEC data shard, then into the reorder
  // buffer (which delivers to the ordered sink).
  // `link`: the client's link index from the data header.
  void addOrdered(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, int link);
  // One parity shard; rebuilt packets go into the reorder buffer. False when
  // the shard was refused.
  bool addParity(std::span<const uint8_t> payload, SteadyTime now);
  // Gives up on holes that waited too long and releases held packets that are due.
  void tick(SteadyTime now) {
    reorder_.tick(now);
    equalizer_.release(now);
  }
  // Sends the resend asks the reorder buffer made since the last call, on the
  // alive link with the lowest RTT. Called beside drainOrdered.
  void sendResendAsks(DatagramSocket& socket, relayNow now);
  // Hands the ordered packets that the reorder buffer released to the ordered
  // sink, in the order released and outside every lock (the sink may send).
  // Called after each call that may release packets (addOrdered, addParity,
  // tick, answerRateProbe); a thread that finds another one handing over
  // leaves its packets to that one.
  void drainOrdered();
  reorderStats reorderState() const { return reorder_.stats(); }
  SteadyClock::duration reorderWait() const { return reorder_.maxWait(); }
  // Retunes the reorder wait from the links' RTT spread and jitter, as the
  // client does: 2 × largest jitter + 1.2 × (largest − smallest RTT) + 12 ms.
  void tuneReorderWait(int64_t nowNanos);
  // Refreshes the scheduler and the delay equalizer from the links.
  void observe(SteadyTime now, int64_t nowNanos);
  // The k of the decoder for the client's parity (0 = none yet).
  int decoderK() const;
  // The k and p of the parity sent to the client now (0 = none).
  std::pair<int, int> encoderSetting() const { return {encoderK_.load(), encoderP_.load()}; }

  // Sending to the client -----------------------------------------------------

  // Sends the frame's IPv4 packet as data on a link chosen by the scheduler:
  // class 0 with a sequence number and FEC parity for TCP, class 1 otherwise.
  // Seals in place. False when no link is usable or the send failed.
  // `more`: more packets for this client follow at once (the rest of one large
  // read from the device), so the datagram may wait in its link's batch; a
  // call without `more` sends every batch, whatever becomes of its own packet.
  bool sendPacket(packetFrame& frame, DatagramSocket& socket, relayNow now, bool more = false);
  // Seals datagram[9 .. size-16) in place as `type` and sends it on link
  // `index`. False when there is no such link or the send failed.
  bool sendOnLink(int index, uint8_t type, std::span<uint8_t> datagram, DatagramSocket& socket);
  // Sends to an address that is not (yet) a link, from our address `localIp`:
  // the notice after a hello.
  bool sendTo(const UdpAddress& to, uint8_t type, std::span<uint8_t> datagram, DatagramSocket& socket,
              const std::array<uint8_t, 4>& localIp = {});
  // Pings every link: payload [index][Unix nanoseconds].
  void pingLinks(DatagramSocket& socket, int64_t nowNanos);

  // Rate probes (rate_probe.h): sent on every link every 20 ms while traffic
  // to the client flows, and between them the links' maps every 5 ms (timer
  // task only); a client's probe answered on its link; an answer handed to
  // the scheduler.
  void probeLinks(DatagramSocket& socket, relayNow now);
  void answerRateProbe(int index, std::span<const uint8_t> payload, DatagramSocket& socket, relayNow now);
  // A client's link map between its probes (kMsgLinkMap): a probe not
  // answered.
  void noteLinkMap(int index, std::span<const uint8_t> payload, relayNow now);
  void noteRateAnswer(int index, std::span<const uint8_t> payload, relayNow now);
  // The client's resend ask: the kept packets it names go again, each on the
  // link where it would arrive first other than the one that lost it.
  void answerResendAsk(std::span<const uint8_t> payload, DatagramSocket& socket, relayNow now);
  // The scheduler of traffic to the client (read-only, for diagnostics).
  const linkSched& scheduler() const { return sched_; }

 private:
  // A probe's link map, answered or not: what it tells the equalizer and the
  // reorder buffer.
  void notePeerMap(int index, const rateProbe& probe, std::span<const uint8_t> payload, SteadyTime now);
  bool transmit(int index, const UdpAddress& to, const std::array<uint8_t, 4>& localIp,
                std::span<const uint8_t> sealed, DatagramSocket& socket);
  // Link `index`'s counters (none for -1) and the session's after a send of
  // `datagrams` datagrams (`bytes` in all).
  void countSend(int index, bool sent, size_t bytes, size_t datagrams);
  // Adds a sealed datagram to link `index`'s batch (sending the batch first
  // when it does not fit). batchMu_ held.
  void batchLocked(int index, std::span<const uint8_t> sealed, const linksSnapshot& s, DatagramSocket& socket);
  // Sends link `index`'s batch, if any, in one segmented send. batchMu_ held.
  void flushBatchLocked(int index, const linksSnapshot& s, DatagramSocket& socket);
  // The equalizer's delivery: queued for drainOrdered (reorder or equalizer
  // lock held).
  void queueOrdered(std::span<const uint8_t> packet);
  fecDecoder* switchDecoder(int k);
  // Encodes traffic to the client with k:p from now on (0:0 = off).
  void setEncoder(int k, int p);

  const uint8_t slot_;
  const std::array<uint8_t, 4> tunnelAddress_;
  const std::shared_ptr<channel> ch_;
  const SteadyTime created_;
  const orderedSink sink_;
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> clientMtu_{0};
  std::atomic<int> clientLinks_{0};
  std::array<std::atomic<bool>, 2> noticeSent_{};
  relaySessionCounters counters_;

  std::mutex trialMu_;
  tokenBucket trials_;  // guarded by trialMu_

  mutable std::mutex linksMu_;
  std::array<relayLink, kRelayMaxLinks> links_;

  // Client to relay.
  // The decoder in use. Decoders are kept until the session goes (at most one
  // per k), so a reader may go on using one that was just replaced.
  std::atomic<fecDecoder*> decoder_{nullptr};
  std::mutex decoderMu_;
  std::vector<std::unique_ptr<fecDecoder>> decoders_;  // guarded by decoderMu_
  // Ordered packets pass reorder_, then equalizer_, which holds a striped
  // flow's packets to the slowest link's delay.
  delayEqualizer equalizer_;
  reorderBuffer reorder_;
  // Ordered packets released by equalizer_ and not yet handed to the sink.
  std::mutex outMu_;
  std::vector<std::vector<uint8_t>> outQueue_;  // guarded by outMu_
  std::vector<std::vector<uint8_t>> outSpare_;  // guarded by outMu_; buffers to reuse
  bool draining_ = false;                       // guarded by outMu_
  // Resend asks made by reorder_ and not yet sent, encoded.
  std::mutex asksMu_;
  std::vector<std::vector<uint8_t>> asks_;  // guarded by asksMu_
  std::atomic<bool> asksWaiting_{false};    // asks_ may be non-empty: spares a lock per datagram

  // Relay to client.
  linkSched sched_;
  std::mutex flowMu_;
  flowCache flows_;  // guarded by flowMu_
  std::mutex sendMu_;
  std::array<uint64_t, 2> seq_{};  // guarded by sendMu_
  fecEncoder encoder_;             // guarded by sendMu_
  // encoder_'s k and p, readable without sendMu_; whether they were learnt
  // from the client (parity seen, or none after kNoParityAfter), and the
  // ordered packets counted toward that.
  std::atomic<int> encoderK_{0};
  std::atomic<int> encoderP_{0};
  std::atomic<bool> fecLearnt_{false};
  std::atomic<uint64_t> orderedBeforeParity_{0};
  rateProbeTimer probeTimer_;      // the timer task's alone
  // Per link, the numbers below this were mapped in an earlier probe or map
  // (the timer task's alone).
  std::array<uint64_t, kRelayMaxLinks> mappedBelow_{};
  std::atomic<int64_t> lastRateAnswer_{0};  // steady nanoseconds of the last answer; 0 = never
  // Every ordered number below this has been sent to the client (the plane's
  // sending tasks raise it once the datagrams left, rate probes read).
  std::atomic<uint64_t> orderedSentBelow_{0};
  void noteOrderedSent(uint64_t below);
  // Sending tasks holding an ordered number not yet sent or batched: the mark
  // above rises only when there is none.
  std::atomic<int> orderedBusy_{0};
  // Copies of the latest ordered packets sent, for the client's resend asks
  // (kept once the client answers rate probes).
  resendStore resends_;
  // Datagrams waiting to leave together, per link. batchMu_ is taken alone
  // and is held across the batch's send, which never waits.
  std::mutex batchMu_;
  std::array<sendBatch, kRelayMaxLinks> batches_;  // guarded by batchMu_
  bool batched_ = false;                           // guarded by batchMu_
  uint64_t batchedSentBelow_ = 0;                  // guarded by batchMu_; the batches' ordered mark
};

}  // namespace korvane
