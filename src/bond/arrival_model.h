// Arrival-order placement over links whose real rates and delays the peer
// reports through rate probes (rate_probe.h).
//
// Per link the model keeps:
//   baseRtt   the lowest probe round trip of the last 60 to 120 s (the link
//             without a queue)
//   queue     what each answer shows: the probe's one-way time (the peer's
//             clock at arrival minus ours at sending; the origins differ, so
//             only its rise counts) above its lowest over the same span, the
//             queue on the way out alone
//   capacity  bytes per second the link delivers: the peer's delivery rate
//             over a window of at least 80 ms whenever the link was kept busy
//             (its queue non-empty at both ends of the window, and the model
//             holding a queue too or the link delivering under 90 % of what
//             was sent: then the rate is what the link can carry), raised by
//             20 % per answer while the model holds a queue the link does
//             not show (kArrivalGrowthMargin above it) and the link
//             delivered about that capacity (it would take more), and
//             otherwise never below what the link delivered
//   backlog   bytes believed to wait at the link's bottleneck: drained at
//             `capacity`, grown by every placed packet, and moved half-way to
//             the queue each answer reports
//   ceiling   the longest queue the link holds without dropping: when the
//             bytes missing in all (sent before a probe minus received when
//             it came) rise by two full packets above the most they ever
//             were, while the queue stood near its recent peak, the link's
//             buffer overflowed, and the ceiling becomes 90 % of that queue;
//             it then rises by 5 ms a second
// and places a packet on the link where it would arrive first:
//   baseRtt / 2 + (backlog + bytes) / capacity,
// among the links whose modelled queue is below their ceiling (all of them
// when none is). A fast link thus does not overflow its small buffer while the
// slow links still have room: their queues take the surplus, and the stream's
// loss comes when every link is full.
// Placed that way, one stream striped over fast and slow links reaches the
// peer in about the order it was sent, and each link's share follows its
// capacity, wherever its bottleneck sits. The scheduler adds one exception
// (linkSched): bulk packets leave the quickest link at a short queue while
// another link has room, and arrive early there.
//
// A link whose oldest unanswered probe is older than max(300 ms, 2 x its last
// probe round trip + 50 ms) is stale: it gets no traffic until an answer comes.
//
// Time is the sender's steady clock in nanoseconds, passed in. Not thread-safe:
// linkSched guards it with its own lock.
#pragma once

#include <array>
#include <cstdint>

#include "bond/rate_probe.h"

namespace korvane {

inline constexpr int kArrivalMaxLinks = 8;
// Capacity of a link before its first delivery rate is known, bytes per second
// (10 Mbit/s): a guess the 20 % steps correct within a few hundred ms.
inline constexpr double kArrivalStartCapacity = 1.25e6;
inline constexpr double kArrivalMinCapacity = 25e3;
inline constexpr double kArrivalMaxCapacity = 12.5e9;
// A queue longer than this means the link was kept busy.
inline constexpr double kArrivalBusyQueue = 0.004;
// The model holds more queue than the link shows by this much: the link
// would take more, and its capacity is raised. It stays well under the short
// queue the scheduler keeps on a quickest link (kSchedQuickLinkQueue): such a
// link is seldom kept busy, so growth is what it learns by, and the model's
// queue there never stands more than that short queue above the link's. When
// the short queue was 4 ms and the margin as much, a queue the link showed at
// all (its delay seldom comes down to its lowest) stopped the growth, and the
// link carried little more than the model's early estimate: 27 of 50 Mbit/s
// in the lab (links 5, 40 and 80 ms one way), while the slower links' queues
// stood.
inline constexpr double kArrivalGrowthMargin = 0.002;
inline constexpr int64_t kArrivalRateWindowNs = 80'000'000;
// The shortest gap between two answers whose delivery rate counts as a floor
// under a link's capacity (a probe goes every 20 ms). A shorter one may be two
// answers bunched by jitter, which would read as a rate the link never had.
inline constexpr int64_t kArrivalGapWindowNs = 15'000'000;
// The base RTT is the lowest of the current and the previous window of this
// length: a queue that a long transfer keeps standing must not pass for the
// link's own delay (probes stop when traffic does, so idle moments may bring
// no sample), yet a link whose path really got longer is believed within two
// windows.
inline constexpr int64_t kArrivalBaseWindowNs = 60'000'000'000;
inline constexpr int64_t kArrivalStaleMinNs = 300'000'000;
// Bytes an answer must show lost to count as an overflow (two full packets:
// one may be a counting race between sending and the probe).
inline constexpr double kArrivalOverflowBytes = 3000;
// The same on a link the peer names lossy (it loses packets by itself): eight
// full packets. At 1 % loss a 50 Mbit/s link loses two or more packets within
// one answer's 20 ms about once a second, and each such window set the link a
// ceiling near the queue it held then: such a link 30 ms away was held to
// 11 ms of queue beside sound links holding 30-40, and carried 35-45 of its
// 50 Mbit/s.
inline constexpr double kArrivalLossyOverflowBytes = 12000;
// Answers that only set the bytes missing so far before losses are judged: a
// single answer may count a batch short (arrivalModel::answer).
inline constexpr int kArrivalSettleAnswers = 4;
inline constexpr double kArrivalCeilingRise = 0.005;  // seconds of queue per second
inline constexpr size_t kArrivalProbesKept = 128;

class arrivalModel {
 public:
  // A probe stamped `nowNs` leaves on link i now.
  void probeSent(int i, int64_t nowNs);

  // An answer received on link i now. Answers that make no sense (a round trip
  // outside (0, 5) s, counters going backwards) change nothing but the history.
  void answer(int i, const rateEcho& echo, int64_t nowNs);

  // Forgets link i (its entry now stands for another link).
  void reset(int i);
  // The peer names link i lossy until `untilNs`: losses there count as an
  // overflow only when they are many (kArrivalLossyOverflowBytes).
  void setLossy(int i, int64_t untilNs) { links_[i].lossyUntil = std::max(links_[i].lossyUntil, untilNs); }

  // Some answer has arrived: the peer speaks rate probes.
  bool active() const { return active_; }
  // Link i has a base RTT and is not stale.
  bool ready(int i, int64_t nowNs) const;
  // Seconds until `bytes` placed on link i now would arrive.
  double arrivalDelay(int i, double bytes, int64_t nowNs);
  // Whether link i's modelled queue has reached its ceiling (after
  // arrivalDelay drained it for now).
  bool full(int i) const { return queueDelay(i) >= links_[i].ceiling; }
  // Places `bytes` on link i.
  void charge(int i, double bytes) { links_[i].backlog += bytes; }
  // Seconds link i's modelled queue takes to drain (after arrivalDelay
  // drained it for now).
  double queueDelay(int i) const { return links_[i].backlog / links_[i].capacity; }

  double capacity(int i) const { return links_[i].capacity; }
  double baseRtt(int i) const { return links_[i].baseRtt; }
  double backlog(int i) const { return links_[i].backlog; }
  double ceiling(int i) const { return links_[i].ceiling; }

 private:
  struct answered {
    int64_t receivedAt = 0;
    uint64_t receivedBytes = 0;
    int64_t sentAt = 0;
    uint64_t sentBytes = 0;
    double queue = 0;
  };
  struct sentProbe {
    int64_t sentAt = 0;
    double modelQueue = 0;  // seconds of backlog the model held when the probe left
  };
  struct link {
    double capacity = kArrivalStartCapacity;
    double baseRtt = 0;
    std::array<double, 2> baseMin{};  // lowest RTT of the current and the previous window
    // The same for the one-way difference (peer's clock at arrival minus ours
    // at sending), whose rise over its minimum is the queue on the way out.
    std::array<int64_t, 2> oneWayMin{};
    int64_t oneWayBase = 0;
    int64_t baseWindowStart = 0;
    double lastRtt = 0;
    double backlog = 0;
    int64_t drainedAt = 0;
    double ceiling = 1e9;   // seconds of queue; no limit until an overflow
    double peakQueue = 0;   // highest answered queue, decaying
    // Mean step of the answered queue between answers while the link carried
    // little of ours: its own jitter, seconds.
    double queueJitter = 0;
    int64_t ceilingAt = 0;  // when the ceiling last rose
    int64_t missingMax = 0;  // most bytes ever missing (counted sent before a probe, not received)
    int64_t lossyUntil = 0;  // setLossy
    int64_t firstUnanswered = 0;
    std::array<answered, 16> history{};
    int historyCount = 0;
    int historyNext = 0;
    // Probes leave every 20 ms while traffic flows: 128 cover a round trip
    // of 2.5 s. A probe that has left this ring is answered without a model
    // queue to compare with, and a queue that the model had wrong would
    // never be corrected on a link slower than the ring.
    std::array<sentProbe, kArrivalProbesKept> probes{};
    int probeNext = 0;
  };

  void drain(link& l, int64_t nowNs);
  void noteBase(link& l, double rtt, int64_t oneWay, int64_t nowNs);
  // The model's queue when the probe sent at `sentAt` left, or -1 if unknown.
  double modelQueueAt(const link& l, int64_t sentAt) const;
  // The newest answer in the history (historyCount > 0).
  const answered& newestAnswer(const link& l) const;
  // The newest answer at least `windowNs` older than `receivedAt`.
  const answered* windowStart(const link& l, int64_t receivedAt,
                              int64_t windowNs = kArrivalRateWindowNs) const;

  std::array<link, kArrivalMaxLinks> links_{};
  bool active_ = false;
};

}  // namespace korvane
