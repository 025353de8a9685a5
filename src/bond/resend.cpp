/*
 * Both halves of the resend exchange. The asking half turns gaps into a byte payload, chooses two
 * links to carry it and derives its waits from RTT and jitter. The answering half parses that
 * payload, passes the lossy bits to the scheduler and looks each number up in a fixed ring that
 * keep() must have filled beforehand. The ring's mutex is released before the scheduler is called,
 * so the two locks are never held together.
 */
#include "bond/resend.h"

#include <algorithm>

#include "common/byte_order.h"

namespace korvane {

std::vector<uint8_t> encodeResendAsk(std::span<const resendRange> ranges, uint8_t lossyLinks) {
  const size_t n = std::min(ranges.size(), kResendAskMaxRanges);
  std::vector<uint8_t> out(1 + n * kResendRangeSize + 1);
  out[0] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* at = out.data() + 1 + i * kResendRangeSize;
    putU64(at, ranges[i].first);
    putU16(at + 8, ranges[i].count);
  }
  out.back() = lossyLinks;
  return out;
}

uint8_t resendAskLossyLinks(std::span<const uint8_t> payload) {
  if (payload.empty()) return 0;
  // The offset trusts the count byte: with 2 ranges the field sits at byte 21, so a payload of
  // exactly 21 bytes yields 0.
  const size_t at = 1 + payload[0] * kResendRangeSize;
  return at < payload.size() ? payload[at] : 0;
}

std::optional<std::vector<resendRange>> decodeResendAsk(std::span<const uint8_t> payload) {
  if (payload.empty()) return std::nullopt;
  const size_t n = payload[0];
  if (n > kResendAskMaxRanges || payload.size() < 1 + n * kResendRangeSize) return std::nullopt;
  std::vector<resendRange> ranges(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* at = payload.data() + 1 + i * kResendRangeSize;
    ranges[i] = resendRange{.first = getU64(at), .count = getU16(at + 8)};
    // One bad range refuses the whole ask. The bound also keeps UINT64_MAX, the empty slot's
    // marker in resendStore, from being named.
    if (ranges[i].count == 0 || ranges[i].first > UINT64_MAX - ranges[i].count) return std::nullopt;
  }
  return ranges;
}

void noteLossyLinks(linkSched& sched, uint8_t lossyLinks, SteadyTime now) {
  static_assert(kSchedMaxLinks <= 8, "one bit per link in one byte");
  for (int l = 0; l < kSchedMaxLinks; ++l) {
    // A value of 5 marks links 0 and 2; setLossy ignores indices past the session's links.
    if ((lossyLinks >> l) & 1) sched.setLossy(l, now + kLossyLinkHold);
  }
}

double resendWaitFor(double lowestRtt, double secondRtt, double jitter) {
  // RTTs of 20 and 40 ms with 5 ms jitter give 30 + 10 + 50 = 90 ms.
  return (lowestRtt + secondRtt) / 2 + 2 * jitter + 0.05;
}

double reorderMaxWaitFor(const linkRtts& rtts, double jitter) {
  return 2 * jitter + 1.2 * (rtts.highest() - rtts.lowest()) + 0.012;
}

void linkRtts::add(double rtt) {
  highest_ = count_ == 0 ? rtt : std::max(highest_, rtt);
  if (count_ == 0 || rtt < lowest_) {
    // The first sample copies a meaningless 0 here; second() hides it until the next add replaces
    // it.
    second_ = lowest_;
    lowest_ = rtt;
  } else if (count_ == 1 || rtt < second_) {
    second_ = rtt;
  }
  ++count_;
}

std::array<int, 2> askLinks(std::span<const linkView> links) {
  std::array<int, 2> best{-1, -1};
  const auto before = [&links](int a, int b) {
    const double ra = links[a].rtt > 0 ? links[a].rtt : 1e9;
    const double rb = links[b].rtt > 0 ? links[b].rtt : 1e9;
    return ra < rb;
  };
  const int n = static_cast<int>(std::min(links.size(), static_cast<size_t>(kSchedMaxLinks)));
  for (int i = 0; i < n; ++i) {
    if (!links[i].enabled || !links[i].alive) continue;
    if (best[0] < 0 || before(i, best[0])) {
      best[1] = best[0];
      best[0] = i;
    } else if (best[1] < 0 || before(i, best[1])) {
      best[1] = i;
    }
  }
  return best;
}

resendStore::resendStore() : ring_(kResendKeep) {}

void resendStore::keep(uint64_t sequence, int link, std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  entry& e = ring_[sequence % kResendKeep];
  e.sequence = sequence;
  e.link = link;
  e.resent = false;
  e.bytes.assign(packet.begin(), packet.end());
}

int resendStore::take(uint64_t sequence, std::vector<uint8_t>& out) {
  std::lock_guard lock(mu_);
  entry& e = ring_[sequence % kResendKeep];
  // Numbers 5 and 2053 share a slot, so the stored number must match too.
  if (e.sequence != sequence || e.resent) return -1;
  e.resent = true;
  out.assign(e.bytes.begin(), e.bytes.end());
  return e.link;
}

void resendStore::mapLink(int link, uint64_t from, uint64_t below, linkMap& map) {
  // Capping the subtrahend at `below` prevents unsigned wrap near 0; when `from` exceeds `below`,
  // the count becomes 0.
  map.first = std::max(from, below - std::min<uint64_t>(below, kLinkMapMax));
  map.count = static_cast<uint16_t>(below - std::min(map.first, below));
  map.bits.fill(0);
  std::lock_guard lock(mu_);
  for (uint64_t n = map.first; n - map.first < map.count; ++n) {
    const entry& e = ring_[n % kResendKeep];
    if (e.sequence == n && e.link == link) map.set(n);
  }
}

void resendAsked(std::span<const resendRange> ranges, resendStore& store, linkSched& sched,
                 std::span<const linkView> links, SteadyTime now, const resendFn& send) {
  const eligibleList eligible = eligiblePaths(links);
  thread_local std::vector<uint8_t> packet;
  uint64_t budget = kResendAskMaxNumbers;
  for (const resendRange& range : ranges) {
    // Numbers that are no longer kept use up budget too, which bounds the lookups for a range of
    // 65535.
    for (uint64_t k = 0; k < range.count && budget > 0; ++k, --budget) {
      const uint64_t sequence = range.first + k;
      if (store.take(sequence, packet) < 0) continue;
      const double bytes = static_cast<double>(packet.size());
      const int first = sched.pick(links, eligible, bytes, kNoLink, now);
      if (first < 0) return;
      send(sequence, first, packet);
      // Passing `first` as the link to leave out forces the copy onto a different one.
      if (const int copy = sched.pick(links, eligible, bytes, first, now); copy >= 0) {
        send(sequence, copy, packet);
      }
    }
  }
}

}  // namespace korvane
