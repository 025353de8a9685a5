// Resend on request: the small exchange that lets a receiver get back an
// ordered packet its links lost, before TCP sees the loss.
//
// A receiver whose links prove an ordered number lost (every link has passed
// it: reorder_buffer.h) asks the sender for it with a resend ask (type 23) and
// keeps the packets behind the hole a little longer. A sender that still holds
// the packet sends it again as ordinary data with its old number, on two links
// where it can (resendAsked). Over a lossy link, a striped TCP flow thus sees a
// short delay instead of a loss, which would halve its rate: without it, 1 %
// loss on one of three links costs a loss-based flow nearly all of the bond.
//
// Only peers that answer rate probes (rate_probe.h) are asked; a peer that
// does not know the type ignores it, and the receiver gives up on the hole
// after its wait, as without asks. A resent packet is plain data, so a
// receiver that did not ask (or already gave up) treats it as a late or
// duplicate packet.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bond/rate_probe.h"
#include "bond/sched.h"

namespace korvane {

inline constexpr uint8_t kMsgResendAsk = 23;

// One run of missing numbers: first, first + 1, ..., first + count - 1.
struct resendRange {
  uint64_t first = 0;
  uint16_t count = 0;
  bool operator==(const resendRange&) const = default;
};

// An ask: [count of ranges, 1 byte] then per range [first, 8 bytes][count, 2
// bytes], big-endian. At most this many ranges per ask.
inline constexpr size_t kResendAskMaxRanges = 32;
inline constexpr size_t kResendRangeSize = 10;
// At most this many numbers are asked for, or resent, per ask.
inline constexpr uint64_t kResendAskMaxNumbers = 256;
// How long a sender takes a link for lossy after an ask last named it so.
inline constexpr auto kLossyLinkHold = std::chrono::seconds(3);

// Encodes at most kResendAskMaxRanges ranges (the rest are left out), then
// one byte: bit i set when the asker's link i (the sender's numbering) loses
// packets by itself (see lossyLinks in reorder_buffer.h), so the sender does
// not read those losses as its queue overflowing there.
std::vector<uint8_t> encodeResendAsk(std::span<const resendRange> ranges, uint8_t lossyLinks = 0);
// Refuses a payload shorter than its ranges, more than kResendAskMaxRanges
// ranges, and ranges of zero numbers or running past the last number; bytes
// after the ranges are ignored (later fields may follow).
std::optional<std::vector<resendRange>> decodeResendAsk(std::span<const uint8_t> payload);
// The lossy links of a well-formed ask; 0 when the ask does not say (an asker
// that predates the field).
uint8_t resendAskLossyLinks(std::span<const uint8_t> payload);
// Tells `sched` the links an ask names lossy, for kLossyLinkHold from `now`.
void noteLossyLinks(linkSched& sched, uint8_t lossyLinks, SteadyTime now);

// How long a receiver waits for an asked packet, in seconds: the ask's way
// over the quickest link and the resend's over the second quickest (one of
// its two copies goes on a link other than the first choice, and the quickest
// link, the first to fill, often holds a queue that puts it behind): half of
// each RTT; then the links' jitter twice, and 50 ms for the queue the resend
// may meet under load. With one link, `secondRtt` is that link's RTT again.
double resendWaitFor(double lowestRtt, double secondRtt, double jitter);

// The RTTs of a session's usable links, fed one by one: the lowest, the
// second lowest (the lowest again while only one was fed) and the highest,
// which the reorder and resend waits are made of.
struct linkRtts {
  void add(double rtt);
  bool empty() const { return count_ == 0; }
  double lowest() const { return lowest_; }
  double second() const { return count_ > 1 ? second_ : lowest_; }
  double highest() const { return highest_; }

 private:
  double lowest_ = 0;
  double second_ = 0;
  double highest_ = 0;
  int count_ = 0;
};

// The reorder buffer's longest wait for a hole, in seconds: the links' RTT
// spread with a fifth to spare, the largest jitter twice, and 12 ms. Both ends
// set it from their own links.
double reorderMaxWaitFor(const linkRtts& rtts, double jitter);

// The links an ask goes on: the two enabled, alive links with the lowest RTT
// (links without a sample last), so one lossy link does not lose it; -1 where
// there is none.
std::array<int, 2> askLinks(std::span<const linkView> links);

// Packets kept for resending: enough for 130-260 ms at 100 Mbit/s, about the
// time an ask takes to come back over a bond of links tens of ms apart.
inline constexpr size_t kResendKeep = 2048;

// The sender's copies of its latest ordered packets, by sequence number, each
// with the link it went on. Each packet is resent at most once. Thread-safe.
class resendStore {
 public:
  resendStore();

  // Keeps a copy of ordered packet `sequence`, sent on `link`; it takes the
  // place of the packet kResendKeep numbers older.
  void keep(uint64_t sequence, int link, std::span<const uint8_t> packet);
  // Copies packet `sequence` into `out` and returns the link it first went
  // on, or -1 when it is no longer kept or was already resent.
  int take(uint64_t sequence, std::vector<uint8_t>& out);
  // Fills `map` with the numbers in [from, below) that went on `link`, the
  // newest kLinkMapMax of them. Numbers no longer kept stay clear: the map
  // then claims nothing about them.
  void mapLink(int link, uint64_t from, uint64_t below, linkMap& map);

 private:
  struct entry {
    uint64_t sequence = UINT64_MAX;
    int link = -1;
    bool resent = false;
    std::vector<uint8_t> bytes;
  };
  std::mutex mu_;
  std::vector<entry> ring_;  // guarded by mu_; slot = sequence % kResendKeep
};

// Answers an ask from `store`: each named packet still kept (at most
// kResendAskMaxNumbers) goes out twice, `send(sequence, link, packet)` on the
// link where it arrives first now and again on the best other link (once when
// only one link is usable). Stops when no link is usable.
//
// Why twice: a resend that is lost as well (the lossy link again, or a queue
// that overflows under the stream) leaves the hole to the stream's sender,
// which takes it for congestion: a loss-based sender cuts its window by a
// third and regains it over seconds at a bond's round trips. The copy adds
// once more what the links lose: 1 % loss on one link costs a part of a
// percent.
using resendFn = std::function<void(uint64_t sequence, int link, std::span<const uint8_t> packet)>;
void resendAsked(std::span<const resendRange> ranges, resendStore& store, linkSched& sched,
                 std::span<const linkView> links, SteadyTime now, const resendFn& send);

}  // namespace korvane
