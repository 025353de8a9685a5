// The per-session link scheduler.
//
// It spreads bulk traffic over the links in proportion to their weight (the
// decaying peak of the measured send rate, lowered when the link's RTT shows a
// growing queue), and offers a fast lane: the least-delayed link without a
// queue, for small and latency-sensitive packets. It also places FEC parity
// away from the link of the data it protects.
//
// Once the peer answers rate probes (rate_probe.h), the calls that take `now`
// place every packet by arrival order instead (arrival_model.h): the link where
// it would arrive first, among the usable links the model knows and does not
// hold stale. The send-rate weights stay the rule for a peer that never
// answers and whenever no usable link is known to the model.
//
// The scheduler never touches a socket or a pathState: the session passes, for
// every call, a small view of its links (`linkView`, below) in session order,
// read from the links' atomic fields at that moment. At most kSchedMaxLinks
// links take part; entries past that are ignored. All storage is fixed-size, so
// no call allocates.
//
// Thread-safety: every public operation takes the scheduler's own mutex, so
// observe (ping and housekeeping tasks) never interleaves with pick, distribute
// or fastLane (sending task). The scheduler's lock is taken alone: callers must
// not hold the session's `mu` while calling in (choosePath does not).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "bond/arrival_model.h"
#include "bond/rate_probe.h"
#include "common/clock.h"

namespace korvane {

inline constexpr int kSchedMaxLinks = 8;
// Capacity floor and starting value, bits per second.
inline constexpr double kSchedCapacityFloor = 200000;
// A weight is never below this, so a quiet or queueing link keeps some share.
inline constexpr double kSchedWeightFloor = 10000;
// Bulk packets are not placed on a link where they would arrive more than this
// (seconds) after the quickest link's own one-way delay: the peer's reorder
// buffer waits at most 200 ms for a hole, and the model's estimates need a
// margin. It also bounds the round trip a striped flow lives with.
inline constexpr double kSchedMaxArrivalSpread = 0.15;
// Queue, seconds, the quickest link keeps for bulk packets while another link
// has room, when arrival order would ask more of it than
// kSchedQuickLinkMatchMax or than its learnt ceiling. It takes a sender's
// burst: at 4 ms (50 KB at 100 Mbit/s, less than one burst of a fast sender)
// each burst spilled onto the slower links up to their slack, where it waited
// behind their queues and held the whole stream at the peer. A quick link's
// buffer, commonly about 50 ms of its rate, keeps most of its room for the
// bursts that come while every link is full.
inline constexpr double kSchedQuickLinkQueue = 0.012;
// Below it, the model holds enough more queue than such a link shows to
// learn the link's capacity.
static_assert(kArrivalGrowthMargin < kSchedQuickLinkQueue);
// While the quickest link is kept short, a bulk packet goes to another link
// only where it lands within this many seconds after the slowest link's own
// delay (else the quickest link takes it, up to its ceiling). A link that
// carries less than the quickest links together never takes a bulk packet
// later than that, even when every link is at its limit: the surplus then
// overflows a link instead of holding the whole stream at the peer.
inline constexpr double kSchedSlowLinkSlack = 0.025;
// The longest queue, seconds, arrival order may ask of the quickest link (to
// match the slower links' delay) before it keeps the short queue above
// instead, while its buffer is unknown: links commonly buffer about 50 ms of
// their rate, and a queue standing near that overflows at every burst.
inline constexpr double kSchedQuickLinkMatchMax = 0.040;
// observe does nothing when called sooner than this after the last observation.
inline constexpr double kSchedObserveEvery = 0.2;

// What the scheduler reads of one link (a pathState), taken by the session:
//   enabled  the link's Enabled setting
//   alive    pathState alive at the moment of the call (socket, started, an
//            authenticated datagram within 15 s)
//   rtt      smoothed RTT in seconds, 0 = no sample yet
//   loss     loss estimate 0..0.5
//   bytesUp  the link's running count of sealed bytes sent
struct linkView {
  bool enabled = false;
  bool alive = false;
  double rtt = 0;
  double loss = 0;
  uint64_t bytesUp = 0;
};

// One entry per link in session order: true when the link may carry this packet.
using eligibleList = std::array<bool, kSchedMaxLinks>;

// The eligible list: enabled and alive links.
eligibleList eligiblePaths(std::span<const linkView> links);

// No link to leave out (for pick and distribute).
inline constexpr int kNoLink = -1;
// pickShort's answer when every link the model knows holds the longest queue
// allowed: the packet is better dropped than queued.
inline constexpr int kSchedShed = -2;

class linkSched {
 public:
  // newLinkSched: `links` entries (at most kSchedMaxLinks), the observation
  // clock starting at `now`.
  explicit linkSched(int links, SteadyTime now);

  int size() const { return n_; }

  // Refreshes capacities (from the bytesUp deltas) and minimum RTTs. Does
  // nothing if less than 0.2 s passed since the last observation.
  void observe(std::span<const linkView> links, SteadyTime now);

  // Shares `bytes` out as credit over the eligible, enabled, alive links other
  // than `leaveOut`, in proportion to their weights.
  void distribute(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut);

  // distribute, then choose the link with the most credit (first wins ties) and
  // charge it `bytes` (debt capped at 8 × bytes). Returns the index or -1.
  int pick(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut);

  // The least-delayed eligible link whose queue factor is exactly 1, else
  // fastest(links), else -1. Reads and charges no credit.
  int fastLane(std::span<const linkView> links, const eligibleList& eligible);

  // pick and fastLane at `now`: by arrival order while the peer answers rate
  // probes (the chosen link is charged `bytes` in the model), else as above.
  // Room for a packet: a link below its queue ceiling where the packet lands
  // within kSchedMaxArrivalSpread of the quickest link's own delay; without
  // room anywhere, the earliest arrival of all.
  int pick(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut,
           SteadyTime now);
  int fastLane(std::span<const linkView> links, const eligibleList& eligible, double bytes, SteadyTime now);
  // Arrival-order pick at `now` among the links whose modelled queue is under
  // `maxQueue` seconds; kSchedShed when the model knows usable links but each
  // holds that much already; -1 when the model knows none.
  int pickShort(std::span<const linkView> links, const eligibleList& eligible, double bytes, SteadyTime now,
                double maxQueue);

  // Rate probes: the probe to send on link i now (recorded by the model), an
  // answer received on link i, and forgetting link i when its entry is reused.
  rateProbe probeSent(int i, SteadyTime now, uint64_t sentBytes, uint64_t sentBelow = 0);
  void noteAnswer(int i, const rateEcho& echo, SteadyTime now);
  void resetLink(int i);
  // The peer names link i lossy until `until` (arrivalModel::setLossy).
  void setLossy(int i, SteadyTime until);
  // The model's view of link i: capacity (bytes/s), base RTT (s), the queue
  // it holds without dropping (s; 1e9 until it overflowed); whether the peer
  // answers at all.
  double modelCapacity(int i) const;
  double modelBaseRtt(int i) const;
  double modelCeiling(int i) const;
  bool answering() const;

  // The enabled, alive link with the smallest rtt (0 counts as smallest), first
  // wins ties; -1 if none.
  int fastest(std::span<const linkView> links);

  // Queue factor of link i: 1 without samples or while rtt <= 1.35 × minRTT,
  // else 1.35 / ratio, not below 0.25.
  double queueFactor(int i, const linkView& link);

  // Read and set state, for the self-test's simulation, diagnostics and tests.
  double capacity(int i) const;
  double credit(int i) const;
  double minRtt(int i) const;
  void setCapacity(int i, double bitsPerSecond);
  void setMinRtt(int i, double seconds);
  void setPrevAt(SteadyTime at);

 private:
  int count(std::span<const linkView> links) const;
  bool usable(const linkView& link, const eligibleList& eligible, int i, int leaveOut) const;
  double queueFactorLocked(int i, const linkView& link) const;
  double weightLocked(int i, const linkView& link) const;
  void distributeLocked(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut);
  int fastestLocked(std::span<const linkView> links) const;
  int pickLocked(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut);
  int fastLaneLocked(std::span<const linkView> links, const eligibleList& eligible);
  // The usable, model-ready link with the earliest arrival among those with
  // room, charged `bytes`; -1 when the model knows none of them. Room: below
  // the link's queue ceiling, and a modelled queue under maxQueue when that is
  // positive (kSchedShed when no link has room), else an arrival within
  // kSchedMaxArrivalSpread of the quickest link's base delay (the earliest
  // arrival of all when no link has room). With `keepQuickestShort` (bulk
  // packets) the quickest link takes the packet past kSchedQuickLinkQueue only
  // when no other link has room.
  int arrivalPickLocked(std::span<const linkView> links, const eligibleList& eligible, double bytes,
                        int leaveOut, int64_t nowNs, double maxQueue, bool keepQuickestShort);

  mutable std::mutex mu_;
  const int n_;
  // All below guarded by mu_.
  std::array<double, kSchedMaxLinks> credit_{};
  std::array<double, kSchedMaxLinks> capacity_{};
  std::array<double, kSchedMaxLinks> minRTT_{};
  std::array<uint64_t, kSchedMaxLinks> prevUp_{};
  SteadyTime prevAt_;
  arrivalModel arrival_;
};

}  // namespace korvane
