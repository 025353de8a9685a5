/*
 * Rebuilds one lost packet per group from an XOR of the group's members. The encoder folds each
 * packet pushed on an enabled link into that link's open group and writes the parity payload when
 * the group fills, is outrun or is flushed. The decoder keeps recent packets per link and XORs
 * those it holds back out of the parity, which leaves the missing one. It stores nothing for a
 * link until a first well-formed parity has arrived there. The encoder relies on its caller for
 * locking, while the decoder locks itself.
 */
#include "bond/link_parity.h"

#include <algorithm>
#include <bit>

#include "common/byte_order.h"

namespace korvane {
namespace {

// `into` must be at least as long as `bytes`. Leaving its tail untouched equals XOR with zero
// padding.
void xorInto(std::span<uint8_t> into, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) into[i] ^= bytes[i];
}

bool validLink(int link) { return link >= 0 && link < kLinkParityLinks; }

}  // namespace

linkParityEncoder::linkParityEncoder() {
  for (group& g : groups_) g.xored.assign(kLinkParityMaxPacket, 0);
}

void linkParityEncoder::enable(int link, SteadyTime until) {
  // Taking the later time means a call with an earlier `until` cannot cut short a period already
  // granted.
  if (validLink(link)) until_[link] = std::max(until_[link], until);
}

bool linkParityEncoder::enabled(int link, SteadyTime now) const {
  return validLink(link) && now < until_[link];
}

bool linkParityEncoder::push(int link, uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now,
                             std::vector<uint8_t>& out) {
  if (!validLink(link)) return false;
  group& g = groups_[link];
  if (!enabled(link, now)) {
    // Parity went off: the open group is dropped, not sent late.
    g.count = 0;
    return false;
  }
  if (packet.size() > kLinkParityMaxPacket) return false;
  bool emitted = false;
  // Keeps the shift below within 0..63. With first = 100 the group can hold 100 to 163, so 164 or
  // 99 closes it. The lower bound is tested first because the unsigned subtraction would wrap.
  if (g.count > 0 && (sequence < g.first || sequence - g.first >= kLinkParitySpan)) {
    emit(link, out);
    emitted = true;
  }
  if (g.count == 0) {
    g.first = sequence;
    g.members = 0;
    g.width = 0;
    std::fill(g.xored.begin(), g.xored.end(), 0);
  }
  const uint64_t bit = uint64_t{1} << (sequence - g.first);
  // XORing the same packet in twice would cancel it out of the parity.
  if ((g.members & bit) != 0) return emitted;  // the same number again (a resend)
  g.members |= bit;
  g.lengths[g.count++] = static_cast<uint16_t>(packet.size());
  g.width = std::max(g.width, packet.size());
  xorInto(g.xored, packet);
  if (!emitted && g.count == kLinkParityGroup) {
    emit(link, out);
    emitted = true;
  }
  return emitted;
}

bool linkParityEncoder::flush(int link, std::vector<uint8_t>& out) {
  if (!validLink(link) || groups_[link].count == 0) return false;
  emit(link, out);
  return true;
}

void linkParityEncoder::emit(int link, std::vector<uint8_t>& out) {
  group& g = groups_[link];
  const size_t lengthsSize = 2 * static_cast<size_t>(g.count);
  // Eight members with a longest of 1200 bytes give 17 + 16 + 1200 = 1233 bytes.
  out.resize(kLinkParityHeader + lengthsSize + g.width);
  out[0] = static_cast<uint8_t>(link);
  putU64(out.data() + 1, g.first);
  putU64(out.data() + 9, g.members);
  for (int i = 0; i < g.count; ++i) putU16(out.data() + kLinkParityHeader + 2 * i, g.lengths[i]);
  std::copy_n(g.xored.begin(), g.width, out.begin() + static_cast<ptrdiff_t>(kLinkParityHeader + lengthsSize));
  // A zero count marks the group closed; push resets the other fields when the next packet opens
  // one.
  g.count = 0;
}

void linkParityDecoder::noteData(int link, uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now) {
  if (!validLink(link) || packet.size() > kLinkParityMaxPacket) return;
  std::lock_guard lock(mu_);
  linkKeep& l = links_[link];
  // Also guards the index below: addParity sizes the ring before it first sets recordUntil, so an
  // empty ring never gets past this test.
  if (now >= l.recordUntil) return;
  kept& k = l.ring[sequence % kLinkParityKeep];
  k.sequence = sequence;
  k.bytes.assign(packet.begin(), packet.end());
}

std::optional<recoveredPacket> linkParityDecoder::addParity(std::span<const uint8_t> payload, SteadyTime now) {
  if (payload.size() < kLinkParityHeader) return std::nullopt;
  const int link = payload[0];
  const uint64_t first = getU64(payload.data() + 1);
  const uint64_t members = getU64(payload.data() + 9);
  // The bound on `first` keeps first + 63 from wrapping and below UINT64_MAX, the number that
  // marks an unused slot.
  if (!validLink(link) || (members & 1) == 0 || first > UINT64_MAX - kLinkParitySpan) return std::nullopt;
  const auto count = static_cast<size_t>(std::popcount(members));
  if (count > static_cast<size_t>(kLinkParityGroup) || payload.size() < kLinkParityHeader + 2 * count) {
    return std::nullopt;
  }
  const std::span<const uint8_t> xored = payload.subspan(kLinkParityHeader + 2 * count);
  size_t widest = 0;
  for (size_t i = 0; i < count; ++i) widest = std::max<size_t>(widest, getU16(payload.data() + kLinkParityHeader + 2 * i));
  // With the XOR exactly as wide as the longest member, no kept packet can overrun it and the
  // final resize only shortens.
  if (widest != xored.size() || widest > kLinkParityMaxPacket) return std::nullopt;

  std::lock_guard lock(mu_);
  linkKeep& l = links_[link];
  if (l.ring.empty()) l.ring.resize(kLinkParityKeep);
  l.recordUntil = now + kLinkParityRecord;
  // The one member missing, and the XOR of the others into the parity.
  recoveredPacket rebuilt;
  size_t missingLength = 0;
  int missing = 0;
  size_t index = 0;
  std::vector<uint8_t> bytes(xored.begin(), xored.end());
  // Each round clears the lowest set bit, while index walks the length list: first = 100 and
  // members 0b1011 visit 100, 101 and 103 with lengths 0, 1 and 2.
  for (uint64_t rest = members; rest != 0; rest &= rest - 1, ++index) {
    const uint64_t sequence = first + static_cast<uint64_t>(std::countr_zero(rest));
    const size_t length = getU16(payload.data() + kLinkParityHeader + 2 * index);
    const kept& k = l.ring[sequence % kLinkParityKeep];
    if (k.sequence == sequence && k.bytes.size() == length) {
      xorInto(bytes, k.bytes);
      continue;
    }
    // With two members absent, what remains is the XOR of both and cannot be separated.
    if (++missing > 1) return std::nullopt;
    rebuilt.sequence = sequence;
    missingLength = length;
  }
  if (missing == 0) return std::nullopt;
  // Cuts off the zero padding that the missing member had in the XOR.
  bytes.resize(missingLength);
  rebuilt.payload = std::move(bytes);
  return rebuilt;
}

}  // namespace korvane
