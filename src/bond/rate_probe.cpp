#include "bond/rate_probe.h"

#include <algorithm>
#include <bit>

#include "common/byte_order.h"

namespace korvane {
namespace {

// Fields are packed without padding: index at 0, sentAt at 1, sentBytes at 9, sentBelow at 17,
// ending at 25. getProbe must use the same offsets.
void putProbe(uint8_t* out, const rateProbe& probe) {
  out[0] = probe.index;
  putU64(out + 1, static_cast<uint64_t>(probe.sentAt));
  putU64(out + 9, probe.sentBytes);
  putU64(out + 17, probe.sentBelow);
}

rateProbe getProbe(const uint8_t* in) {
  return rateProbe{.index = in[0],
                   .sentAt = static_cast<int64_t>(getU64(in + 1)),
                   .sentBytes = getU64(in + 9),
                   .sentBelow = getU64(in + 17)};
}

}  // namespace

bool rateProbeDue(rateProbeTimer& timer, uint64_t sentCount, SteadyTime now, SteadyTime lastAnswer) {
  // A changed count means traffic since the last call. An unset lastActive makes the first call
  // count as activity too.
  if (sentCount != timer.lastCount || timer.lastActive == SteadyTime{}) {
    timer.lastCount = sentCount;
    timer.lastActive = now;
  }
  if (timer.unansweredSince != SteadyTime{} && lastAnswer >= timer.unansweredSince) timer.unansweredSince = {};
  if (now - timer.lastActive > kRateProbeIdleAfter || now - timer.lastProbe < kRateProbeEvery) return false;
  // With probes from 0 ms on and no answer, they go out every 20 ms up to 980 ms. From 1000 ms the
  // retry interval applies, so the next is due at 5980 ms. An answer clears unansweredSince and
  // restores the 20 ms pace.
  const bool unanswered = timer.unansweredSince != SteadyTime{} && now - timer.unansweredSince >= kRateProbeGiveUpAfter;
  if (unanswered && now - timer.lastProbe < kRateProbeRetryEvery) return false;
  // Only the first unanswered probe sets this. Renewing it with each probe would keep the
  // one-second limit from ever being reached.
  if (timer.unansweredSince == SteadyTime{}) timer.unansweredSince = now;
  timer.lastProbe = now;
  return true;
}

size_t linkMap::carried() const {
  size_t n = 0;
  for (size_t i = 0; i < (count + 7u) / 8; ++i) n += static_cast<size_t>(std::popcount(bits[i]));
  return n;
}

bool linkMapDue(rateProbeTimer& timer, SteadyTime now) {
  if (timer.lastActive == SteadyTime{} || now - timer.lastActive > kRateProbeIdleAfter) return false;
  if (now - std::max(timer.lastProbe, timer.lastMap) < kLinkMapEvery) return false;
  timer.lastMap = now;
  return true;
}

rateProbe probeFields(int index, SteadyTime now, uint64_t sentBytes, uint64_t sentBelow) {
  return rateProbe{
      .index = static_cast<uint8_t>(index), .sentAt = steadyNanos(now), .sentBytes = sentBytes, .sentBelow = sentBelow};
}

std::array<uint8_t, kRateProbeSize> encodeRateProbe(const rateProbe& probe) {
  std::array<uint8_t, kRateProbeSize> out{};
  putProbe(out.data(), probe);
  return out;
}

std::array<uint8_t, kRateEchoSize> encodeRateEcho(const rateEcho& echo) {
  std::array<uint8_t, kRateEchoSize> out{};
  putProbe(out.data(), echo.probe);
  putU64(out.data() + kRateProbeSize, echo.receivedBytes);
  putU64(out.data() + kRateProbeSize + 8, static_cast<uint64_t>(echo.receivedAt));
  return out;
}

std::vector<uint8_t> encodeRateProbe(const rateProbe& probe, const linkMap& map) {
  // Clamped to the capacity of map.bits, so the copy below cannot read past the array.
  const size_t count = std::min<size_t>(map.count, kLinkMapMax);
  std::vector<uint8_t> out(kRateProbeSize + kLinkMapHeaderSize + (count + 7) / 8);
  putProbe(out.data(), probe);
  putU64(out.data() + kRateProbeSize, map.first);
  putU16(out.data() + kRateProbeSize + 8, static_cast<uint16_t>(count));
  std::copy(map.bits.begin(), map.bits.begin() + static_cast<std::ptrdiff_t>((count + 7) / 8),
            out.begin() + kRateProbeSize + kLinkMapHeaderSize);
  return out;
}

std::optional<linkMap> decodeLinkMap(std::span<const uint8_t> payload) {
  if (payload.size() < kRateProbeSize + kLinkMapHeaderSize) return std::nullopt;
  linkMap map;
  map.first = getU64(payload.data() + kRateProbeSize);
  const uint16_t count = getU16(payload.data() + kRateProbeSize + 8);
  const size_t bytes = (static_cast<size_t>(count) + 7) / 8;
  // The count limit keeps the copy inside map.bits, and the subtraction tests whether first +
  // count would exceed 64 bits without overflowing itself. The length test must precede the
  // subspan below.
  if (count > kLinkMapMax || map.first > UINT64_MAX - count ||
      payload.size() < kRateProbeSize + kLinkMapHeaderSize + bytes) {
    return std::nullopt;
  }
  map.count = count;
  const auto bits = payload.subspan(kRateProbeSize + kLinkMapHeaderSize, bytes);
  // With count 10, two bytes are copied and the second is then masked with 0x03, keeping numbers 8
  // and 9 of the map.
  std::copy(bits.begin(), bits.end(), map.bits.begin());
  // Bits past the count mean nothing.
  if (count % 8 != 0) map.bits[bytes - 1] &= static_cast<uint8_t>((1u << (count % 8)) - 1);
  return map;
}

std::optional<rateProbe> decodeRateProbe(std::span<const uint8_t> payload) {
  if (payload.size() < kRateProbeSize) return std::nullopt;
  return getProbe(payload.data());
}

std::optional<rateEcho> decodeRateEcho(std::span<const uint8_t> payload) {
  if (payload.size() < kRateEchoSize) return std::nullopt;
  return rateEcho{.probe = getProbe(payload.data()),
                  .receivedBytes = getU64(payload.data() + kRateProbeSize),
                  .receivedAt = static_cast<int64_t>(getU64(payload.data() + kRateProbeSize + 8))};
}

}  // namespace korvane
