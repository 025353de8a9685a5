// Rate probes: the small exchange that tells a sender what each link really
// delivers.
//
// A sender puts on a link its own clock reading, the bytes it had sent on that
// link so far and how far its ordered numbers had gone; the peer answers on the same link with those fields
// plus the bytes it has received on that link and its own clock reading. A link delivers in order, so the
// answer's count covers everything sent before the probe: two answers give the link's delivery rate over the
// peer's clock, and each answer's round trip shows the queue the probe met. The receiver also learns that no
// ordered number below `sentBelow` is still on its way over that link, which lets its reorder buffer give up
// on lost ones early.
//
// Peers that do not know the two message types ignore them; a sender that
// never gets an answer keeps placing traffic by its own send rates (sched.h).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"

namespace korvane {

inline constexpr uint8_t kMsgRateProbe = 21;
inline constexpr uint8_t kMsgRateEcho = 22;
// A link map between probes: a probe's fields and its map, not answered
// (kLinkMapEvery below).
inline constexpr uint8_t kMsgLinkMap = 24;

// Link index, sender's steady nanoseconds, sender's bytes sent on the link,
// and the ordered sequence number every earlier one of which had been sent.
inline constexpr size_t kRateProbeSize = 25;
// The probe, then the receiver's bytes received on the link and its steady
// nanoseconds.
inline constexpr size_t kRateEchoSize = kRateProbeSize + 16;

struct rateProbe {
  uint8_t index = 0;
  int64_t sentAt = 0;      // sender's steady clock, nanoseconds
  uint64_t sentBytes = 0;  // sealed bytes the sender had sent on the link
  // Every ordered (class 0) number below this had been sent, on some link,
  // before the probe: on this link they all arrive before it.
  uint64_t sentBelow = 0;
};

struct rateEcho {
  rateProbe probe;
  uint64_t receivedBytes = 0;  // sealed bytes the receiver had received on the link
  int64_t receivedAt = 0;      // receiver's steady clock, nanoseconds
};

// A probe may go on with a map of the ordered numbers its sender put on that
// link since its previous probe there: [first, 8][count, 2] then count bits,
// bit i (byte i / 8, lowest bit first) set when number first + i went on the
// link. The link delivers in order, so a receiver that gets the probe and
// lacks a number the map names knows it lost at once, without waiting for the
// slower links (resend.h).
inline constexpr uint16_t kLinkMapMax = 4096;
inline constexpr size_t kLinkMapHeaderSize = 10;

struct linkMap {
  uint64_t first = 0;
  uint16_t count = 0;  // at most kLinkMapMax
  std::array<uint8_t, kLinkMapMax / 8> bits{};

  bool has(uint64_t number) const {
    const uint64_t i = number - first;
    return number >= first && i < count && (bits[i / 8] >> (i % 8) & 1) != 0;
  }
  void set(uint64_t number) {
    const uint64_t i = number - first;
    if (number >= first && i < count) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  // How many numbers went on the link.
  size_t carried() const;
};

// Probes go out every 20 ms while the sender has sent traffic within the last
// 500 ms, so an idle session stays quiet.
inline constexpr auto kRateProbeEvery = std::chrono::milliseconds(20);
// Between probes, once the peer answers them, each link's map goes out every
// 5 ms in a message of its own (kMsgLinkMap), which the peer does not answer:
// the arrival model keeps learning from one probe in 20 ms, while a loss is
// known 2-3 ms after its link's next packets on average instead of 10. Each
// loss the peer asks for holds the whole ordered stream until its resend
// comes; with 1 % loss on one link that is a score of waits a second, and a
// delay-based sender whose window covers little more than its round trip
// left its start at half the bond while waiting for them.
inline constexpr auto kLinkMapEvery = std::chrono::milliseconds(5);
// A link's map goes out between probes only once it names this many packets:
// a slow link's maps wait for its probe (at 2 Mbit/s a map every 5 ms would
// add 8 % to what the link carries; at 8 packets it adds under 1 %).
inline constexpr size_t kLinkMapMinCarried = 8;
inline constexpr auto kRateProbeIdleAfter = std::chrono::milliseconds(500);

// A peer that has answered none of the probes of the last second (one that
// does not know them, or a path that eats them) is probed only this often, to
// notice when answers start.
inline constexpr auto kRateProbeGiveUpAfter = std::chrono::seconds(1);
inline constexpr auto kRateProbeRetryEvery = std::chrono::seconds(5);

// When to probe; one per session, used by one task.
struct rateProbeTimer {
  uint64_t lastCount = 0;
  SteadyTime lastActive{};
  SteadyTime lastProbe{};
  // The first probe sent since the last answer; unset when none is waiting.
  SteadyTime unansweredSince{};
  SteadyTime lastMap{};
};
// Whether probes are due at `now`, given the sender's running count of sent
// packets and when the last answer arrived (SteadyTime{} = never); records
// the probe when they are.
bool rateProbeDue(rateProbeTimer& timer, uint64_t sentCount, SteadyTime now, SteadyTime lastAnswer = SteadyTime{});
// Whether link maps are due at `now`, asked after rateProbeDue said no: while
// the sender sends and kLinkMapEvery after the last probe or map; records the
// maps when they are. Only for a peer that answers probes (it knows maps).
bool linkMapDue(rateProbeTimer& timer, SteadyTime now);

// The fields of a probe or map sent on link `index` at `now`.
rateProbe probeFields(int index, SteadyTime now, uint64_t sentBytes, uint64_t sentBelow);

std::array<uint8_t, kRateProbeSize> encodeRateProbe(const rateProbe& probe);
std::array<uint8_t, kRateEchoSize> encodeRateEcho(const rateEcho& echo);

// The probe followed by its link map.
std::vector<uint8_t> encodeRateProbe(const rateProbe& probe, const linkMap& map);

// Longer payloads are accepted (later fields may follow); shorter ones are not.
std::optional<rateProbe> decodeRateProbe(std::span<const uint8_t> payload);
std::optional<rateEcho> decodeRateEcho(std::span<const uint8_t> payload);
// The link map after a probe's fields; none when absent, over kLinkMapMax
// numbers, running past the last number or cut short.
std::optional<linkMap> decodeLinkMap(std::span<const uint8_t> probePayload);

}  // namespace korvane
