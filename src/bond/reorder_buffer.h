// Puts ordered (class 0) traffic back in sequence.
//
// Packets arrive in any order over links with different delays; the buffer
// delivers them in strictly increasing sequence order. A held packet waits at
// most `maxWait`, from its own arrival, for the missing numbers (a hole) below
// it; then the hole is skipped. A packet more than 128 numbers ahead of the
// next expected one skips the hole at once.
//
// The relay, which faces links of very different delays at full rate, may
// widen that limit and hand over a skipped packet that turns up after all
// (`reorderOptions`): for TCP a late packet is reordering, a dropped one a
// loss that halves its rate.
//
// Thread-safety: every operation takes `mu`. `deliver` runs with `mu` held, so
// deliveries never overlap and keep their order; the callback must not call back
// into the buffer. Time is passed in by the caller (the reader and housekeeping
// loops own the clock).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <vector>

#include "bond/resend.h"
#include "common/clock.h"

namespace korvane {

inline constexpr auto kReorderMinWait = std::chrono::milliseconds(15);
inline constexpr auto kReorderMaxWait = std::chrono::milliseconds(200);
inline constexpr auto kReorderDefaultWait = std::chrono::milliseconds(20);
// A held packet further ahead than this gives up on the hole at once.
inline constexpr uint64_t kReorderAheadLimit = 128;
// The one number never taken: delivering it would wrap the next number to 0.
inline constexpr uint64_t kReorderNoSequence = UINT64_MAX;
// How far below the next number a skipped packet is still recognised as one.
inline constexpr uint64_t kReorderLateWindow = 8192;
// At most this many numbers a map showed lost are remembered at a time.
inline constexpr size_t kReorderMapLostMax = 4096;
// How long at most a hole the links prove lost waits for its own link's map
// while no asks go out (reorderBuffer::linkSent), when the maps of some link
// stop before they pass it. A map follows its link's data within 5 ms on a
// busy link and within 20-25 ms on a quiet one (with its probe), and then
// crosses the link behind a queue that may grow meanwhile; the wait ends
// sooner, once every link's maps have passed the hole.
inline constexpr auto kReorderMapWait = std::chrono::milliseconds(80);
// Numbers lost at a high queue that make a young transfer's map an overflow
// (kResendYoungTransfer below), by default.
inline constexpr int kResendYoungOverflowLosses = 4;

struct reorderOptions {
  // A held packet further ahead than this gives up on the hole at once.
  uint64_t aheadLimit = kReorderAheadLimit;
  // Deliver a packet whose number was skipped (and not yet delivered) when it
  // arrives within kReorderLateWindow numbers below the next one, instead of
  // dropping it as late.
  bool deliverLate = false;
  // Give up on a hole as soon as the links prove it lost. A link delivers in
  // the order it was given packets, so once every link has delivered a later
  // number, or passed on the sender's word that everything below some mark
  // was sent before (linkPassed), a missing number below all of them is not
  // on its way. Only links heard from count, and links silent for over a
  // second are left out. The rule starts with the first linkPassed (data alone
  // cannot show that an idle link is about to deliver an old number); the
  // sender probes every link from the start, so a link is heard from before
  // it carries much.
  bool linkEvidence = false;
  // In a transfer's first seconds, a map counts as an overflow only when it
  // shows at least this many numbers lost at a high queue (linkSent).
  int youngOverflowLosses = kResendYoungOverflowLosses;
};

// Sender link indexes the evidence rule follows; a packet naming another
// turns the rule off for the buffer's life (it could not see that link).
inline constexpr int kReorderEvidenceLinks = 8;
inline constexpr auto kReorderEvidenceSilence = std::chrono::seconds(1);

// How long a hole asked for again (setResendAsk) waits for the packet, clamped.
inline constexpr auto kResendMinWait = std::chrono::milliseconds(5);
inline constexpr auto kResendMaxWait = std::chrono::milliseconds(200);
inline constexpr auto kResendDefaultWait = std::chrono::milliseconds(40);
// At most kResendAskMaxNumbers numbers are asked for at once, and this many
// asks wait at a time: a link that died takes more than a resend should carry, and its
// holes are then given up as before.
inline constexpr size_t kResendPendingMax = 256;
// Holes wait for asked packets only while most asks are answered in time: a
// score moved this far toward 1 by each asked number that arrives and toward
// 0 by each ask whose wait ran out, holding while it is at least kResendHoldScore.
inline constexpr double kResendScoreGain = 0.1;
inline constexpr double kResendHoldScore = 0.5;
// No asks from when a link has been silent this long (the sender probes every
// link every 20 ms while it sends) until kResendAfterFall later.
inline constexpr auto kResendQuietLink = std::chrono::milliseconds(100);
inline constexpr auto kResendAfterFall = std::chrono::seconds(3);
// A loss counts as the path's own (not an overflow) when the link's queue
// stood below this share of its recent peak, or below kResendLowQueue.
inline constexpr double kResendPathLossQueueShare = 0.5;
inline constexpr double kResendLowQueue = 0.005;  // seconds
// The peak of a link's queue falls by this factor every kResendLossSpan.
inline constexpr double kResendQueuePeakDecay = 0.99;
// The span of a link's maps over which its losses are counted together: a
// buffer that overflows drops several packets within it, a path that loses
// now and then one. It is the probes' interval (rate_probe.h), which the
// maps had when each came with a probe; between probes maps now come every
// 5 ms, and a burst they split is still one burst.
inline constexpr auto kResendLossSpan = std::chrono::milliseconds(20);
// How long one loss of the path keeps asks going: a lossy radio link stays
// lossy.
inline constexpr auto kResendPathLossMemory = std::chrono::seconds(30);
// A transfer starts with the first map after kResendQuietSpell without any
// (the sender probes only while it sends). For kResendYoungTransfer after
// that, a map counts as an overflow only when it shows at least
// reorderOptions::youngOverflowLosses numbers lost at a high queue; later, two.
// Nothing tells a path's loss from an overflow so early (the queue's peak is
// only its first rise), and a loss-based sender that loses its first packets
// leaves its start with a small window and climbs for the rest of the
// transfer, while the first overflow of a sender in its start drops many.
inline constexpr auto kResendQuietSpell = std::chrono::seconds(1);
inline constexpr auto kResendYoungTransfer = std::chrono::seconds(2);
// At any time, a burst lost at a high queue is asked for all the same while
// another link carries the transfer at a low queue (below kResendLowQueue,
// named in a map with numbers within kResendSiblingRecent): the bond is not
// full, only the link whose share the sender's split overfilled.
// Over links of 10, 40 and 100 Mbit/s at 10, 20 and 40 ms, an upload's sender
// put its start on the 10 Mbit/s link (the quickest) while the 100 Mbit/s
// link carried 1.5; eight packets overflowed there, and a CUBIC flow given
// them up left its start at 300 packets and carried 62 Mbit/s over 15 s
// instead of 122-124. Later in a transfer, pairs of random losses on a lossy
// link that CUBIC keeps queued were given up as overflows while the slowest
// link carried a tenth of its rate.
inline constexpr auto kResendSiblingRecent = std::chrono::milliseconds(100);
// A link counts as lossy (named so in the asks) while it showed this many
// losses at a low queue within kLossyLinkWindow. Its losses then keep asks
// going as a loss of the path does, and its sender does not take them for
// overflows. A lone loss at a high queue does not count: an overflow may drop
// one packet, and links named lossy for such losses overflowed more (over
// links 5, 40 and 80 ms apart a BBR download carried 78-80 Mbit/s, not 85).
inline constexpr int kLossyLinkLosses = 3;
inline constexpr auto kLossyLinkWindow = std::chrono::seconds(3);

struct reorderStats {
  uint64_t skipped = 0;  // sequence numbers given up on, in total
  size_t held = 0;       // packets waiting behind a hole
  uint64_t late = 0;     // skipped packets delivered late (deliverLate only)
};

// Where a delivered packet came from: the sender link it named (-1 when
// unknown, as for one rebuilt from parity) and when it arrived.
struct packetOrigin {
  int link = -1;
  SteadyTime arrived{};
};

class reorderBuffer {
 public:
  using deliverFn = std::function<void(std::span<const uint8_t>)>;
  // The packet, where it came from, and the time of the call that released it.
  using deliverFromFn = std::function<void(std::span<const uint8_t>, packetOrigin, SteadyTime)>;

  explicit reorderBuffer(deliverFn deliver, SteadyClock::duration maxWait = kReorderDefaultWait,
                         reorderOptions options = {});
  // The same, with each packet's origin handed over beside it.
  explicit reorderBuffer(deliverFromFn deliver, SteadyClock::duration maxWait = kReorderDefaultWait,
                         reorderOptions options = {});

  // Clamps to 15 ms .. 200 ms.
  void setMaxWait(SteadyClock::duration wait);
  SteadyClock::duration maxWait() const;

  // Takes packet `sequence` (copied) and delivers whatever became deliverable.
  // Late packets and duplicates of delivered ones are dropped; a second copy of
  // a held number keeps the first. kReorderNoSequence is dropped.
  void add(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now);
  // The same, for a packet that came over the sender's link `link`.
  void add(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, int link);

  // The sender's word, come over its link `link`: every number below `below`
  // was sent before this point, so none of them is still on that link.
  // Delivers what that makes deliverable.
  void linkPassed(int link, uint64_t below, SteadyTime now);

  // FEC blocks of k numbers (0 = none): a hole counts as proven lost only once
  // the links have passed its whole block and the next number, that is the
  // block's parity too, so a rebuild gets its chance first.
  void setEvidenceBlock(int k);

  // Asks the sender again for numbers the links prove lost (linkEvidence
  // only; resend.h). `ask` is called with the missing runs under the buffer's
  // lock and returns whether the ask went out; the holes it covers then wait
  // up to the resend wait for their packets, whatever the other rules say
  // (but the ahead limit), while anything held behind them is more than a
  // bare TCP acknowledgement (tcp_segment.h): acknowledgements are
  // cumulative, so one lost is repaired by the next, and holding the next
  // ones back for it only bunches them (a sender that paces by their rate
  // reads a bunch as more bandwidth; one that times its round trip by them
  // sees a rise). Such a hole is given up as if nothing was asked, and a
  // resend that still comes is passed on late (deliverLate). Set before
  // traffic flows.
  // `lossyLinks` has bit i set for each sender link i that loses packets by
  // itself (see linkSent), for the sender to know.
  using askFn = std::function<bool(std::span<const resendRange>, uint8_t lossyLinks)>;
  void setResendAsk(askFn ask);
  // Clamps to 5 ms .. 200 ms.
  void setResendWait(SteadyClock::duration wait);
  // The sender's map of the numbers it put on sender link `link` before the
  // probe that carried it, which met a queue of `queue` seconds on its way:
  // those not here by now are lost on that link and are asked for at once
  // (setResendAsk), whatever the slower links still carry.
  //
  // Only losses of the path itself are worth a resend. A loss where the link's
  // queue stood near the highest it has shown lately is its buffer
  // overflowing: the sender of the stream sent more than the bond carries,
  // and a resend would hide that from it (a loss-based sender then overfills
  // the links for good, and the stream waits for resends). So once maps come
  // in, asks go out (from maps and from the links' evidence alike) only while
  // some link showed a loss at a low queue within kResendPathLossMemory. A
  // map that shows a single number lost (at a transfer's start, fewer than
  // youngOverflowLosses) is asked for in any case (an overflow drops
  // several), and opens no gate. Numbers the map shows lost and nobody
  // asks for are given up at once (without FEC blocks: with them the parity
  // may still rebuild them).
  void linkSent(int link, const linkMap& map, double queue, SteadyTime now);

  // Delivers what became deliverable and gives up on every hole whose next
  // held packet has waited longer than maxWait.
  void tick(SteadyTime now);

  reorderStats stats() const;
  // The next sequence number to deliver.
  uint64_t next() const;

 private:
  // One run of numbers asked for again (setResendAsk).
  struct pendingAsk {
    uint64_t end = 0;        // one past the last number
    uint64_t remaining = 0;  // numbers not arrived yet
    SteadyTime deadline{};
  };
  using askMap = std::map<uint64_t, pendingAsk>;  // by first number; runs never overlap
  struct heldPacket {
    std::vector<uint8_t> bytes;
    packetOrigin origin;
    bool bareAck = false;  // isBareAck (tcp_segment.h)
  };
  using slotMap = std::map<uint64_t, heldPacket>;

  void addLocked(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, int link);  // mu held
  void flush(SteadyTime now, bool timeRule);  // mu held
  // Gives up on every number from next_ up to `to` (mu held).
  void skipTo(uint64_t to);
  // Records that link `link` has passed every number below `below`; false
  // when the evidence rule is off or cannot follow that link (mu held).
  bool noteLink(int link, uint64_t below, SteadyTime now);
  // Whether sender link `link` was heard within kReorderEvidenceSilence (mu
  // held).
  bool heardLately(int link, SteadyTime now) const;
  // Numbers below this are proven lost unless held: the lowest mark of the
  // links heard within kReorderEvidenceSilence; 0 when the rule is off.
  uint64_t provenLostBelow(SteadyTime now) const;  // mu held
  // An ask being put together: runs of missing numbers, bounded.
  struct askBuilder {
    std::array<resendRange, kResendAskMaxRanges> ranges{};
    size_t n = 0;
    uint64_t numbers = 0;
  };
  // Adds `number` to the ask unless it is held or asked for already; false
  // once the ask is full (mu held).
  bool addToAsk(uint64_t number, askBuilder& ask);
  // Whether a link heard before went silent for kResendQuietLink within the
  // last kResendAfterFall (mu held).
  bool linkJustFell(SteadyTime now) const;
  // Hands the ask to ask_ and records what went out (mu held).
  void sendAsk(const askBuilder& ask, SteadyTime now);
  // Asks for the numbers in [max(askedBelow_, next_), lostBelow) that are not
  // held (mu held).
  void askLost(uint64_t lostBelow, SteadyTime now);
  // The waiting ask whose run holds `number`, or pending_.end() (mu held).
  askMap::iterator coveringAsk(uint64_t number);
  // An asked number arrived: its ask is answered that far (mu held).
  void noteAskAnswered(uint64_t number);
  // Drops an ask whose wait ran out, and all of them that did (mu held).
  void expireAsk(askMap::iterator it);
  void expireAsks(SteadyTime now);
  // True when next_ is asked for, its ask still within its wait, asks are
  // being answered, something held is more than a bare acknowledgement and
  // the packet behind the hole (held since `heldSince`) has not waited
  // maxWait + the resend wait; otherwise `skipLimit` is lowered to the first
  // number of the next waiting ask above next_ (mu held).
  bool awaitingResend(SteadyTime now, SteadyTime heldSince, uint64_t& skipLimit);
  // Whether asks may go out now (the gate of linkSent).
  bool asksWanted(SteadyTime now) const;
  // Whether a link other than `link` carries traffic at a low queue
  // (kResendSiblingRecent).
  bool siblingHasRoom(int link, SteadyTime now) const;
  // The lowest number not yet covered by the maps of every link heard within
  // kReorderEvidenceSilence (a link without maps covers none);
  // kReorderNoSequence when no link is (mu held).
  uint64_t mapsCoverBelow(SteadyTime now) const;
  // The links that lose packets by themselves (askFn's lossyLinks; mu held).
  uint8_t lossyLinks(SteadyTime now) const;
  // Skipped-but-missing marks of the numbers below next_ (deliverLate only).
  void markSkipped(uint64_t from, uint64_t to);  // mu held; numbers [from, to)
  bool takeSkipped(uint64_t sequence);            // mu held; clears the mark
  void clearMark(uint64_t sequence);              // mu held

  mutable std::mutex mu_;
  const deliverFromFn deliver_;
  const reorderOptions options_;
  uint64_t next_ = 0;                  // guarded by mu_
  slotMap slots_;                      // guarded by mu_; only numbers >= next_
  // Held packets that are not bare acknowledgements (awaitingResend).
  size_t heldWorthWaiting_ = 0;        // guarded by mu_
  uint64_t skipped_ = 0;               // guarded by mu_
  uint64_t late_ = 0;                  // guarded by mu_
  // Bit n % kReorderLateWindow is set while number n (in the window below
  // next_) was skipped and has not arrived since. Guarded by mu_.
  std::array<uint64_t, kReorderLateWindow / 64> skippedMarks_{};
  SteadyClock::duration maxWait_;      // guarded by mu_
  // Per sender link: every number below linkHigh_ sent on it has arrived or
  // is lost; when it was last heard, and whether ever. Guarded by mu_.
  std::array<uint64_t, kReorderEvidenceLinks> linkHigh_{};
  std::array<SteadyTime, kReorderEvidenceLinks> linkSeen_{};
  std::array<bool, kReorderEvidenceLinks> linkHeard_{};
  // Resend gate (linkSent). Guarded by mu_.
  std::array<double, kReorderEvidenceLinks> queuePeak_{};
  // Per sender link, the queue its last map met and when a map last named
  // numbers on it (siblingHasRoom).
  std::array<double, kReorderEvidenceLinks> lastQueue_{};
  std::array<SteadyTime, kReorderEvidenceLinks> lastCarried_{};
  // Per sender link, the end of the numbers its maps covered (mapsCoverBelow).
  std::array<uint64_t, kReorderEvidenceLinks> mapBelow_{};
  // Per sender link, when its last map came, and the numbers its maps showed
  // missing since the start of the current loss span (kResendLossSpan).
  std::array<SteadyTime, kReorderEvidenceLinks> lastMapOf_{};
  std::array<SteadyTime, kReorderEvidenceLinks> spanStart_{};
  std::array<int, kReorderEvidenceLinks> spanMissing_{};
  bool mapsSeen_ = false;
  SteadyTime lastMapAt_{};
  SteadyTime transferStart_{};
  bool pathLossSeen_ = false;
  SteadyTime pathLossAt_{};
  // Per sender link, its last kLossyLinkLosses own losses, the oldest at
  // ownLossNext_ once the ring is full (lossyLinks). Guarded by mu_.
  std::array<std::array<SteadyTime, kLossyLinkLosses>, kReorderEvidenceLinks> ownLosses_{};
  std::array<int, kReorderEvidenceLinks> ownLossCount_{};
  std::array<int, kReorderEvidenceLinks> ownLossNext_{};
  // Numbers a map showed lost and nobody asked for; those below next_ are
  // stale until linkSent prunes them.
  std::set<uint64_t> mapLost_;
  // The hole at next_ that the links proved lost while the gate was closed,
  // and since when it waits for its map.
  uint64_t provenHole_ = kReorderNoSequence;
  SteadyTime provenAt_{};
  // The last lone hole asked for because no map named it (flush).
  uint64_t unnamedAsked_ = kReorderNoSequence;
  bool evidenceBroken_ = false;   // guarded by mu_
  bool evidenceStarted_ = false;  // guarded by mu_
  uint64_t evidenceBlock_ = 0;    // guarded by mu_
  // Resend asks (setResendAsk). Guarded by mu_.
  askFn ask_;
  SteadyClock::duration resendWait_ = kResendDefaultWait;
  uint64_t askedBelow_ = 0;  // numbers below this were considered by askLost
  // Runs asked for, by first number; they never overlap.
  askMap pending_;
  double resendScore_ = 1;
  // Map nodes of delivered packets, reused so steady reordering does not
  // allocate. Guarded by mu_.
  std::vector<slotMap::node_type> spare_;
};

}  // namespace korvane
