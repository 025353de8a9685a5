// Parity over one link's own ordered packets, for a link that loses packets
// by itself (a radio link, not a full queue).
//
// A striped TCP flow waits at the receiver for every packet a lossy link
// loses. A resend on request (resend.h) brings the packet back after a round
// trip through the links' standing queues: 45-50 ms under a loss-based
// upload, and with 1 % loss on a 20 Mbit/s link such holds come 17 times a
// second, so the sender spends much of its window waiting on them. Parity sent
// on the same link right behind a few of its packets rebuilds a lost one as
// soon as the parity arrives: a few milliseconds of hold instead of a round
// trip, for an eighth more traffic on that link alone.
//
// The receiver names the links it sees losing by themselves in its resend
// asks (a byte after the ranges, which older receivers never send and older
// senders ignore); the sender then sends parity on those links for
// kLinkParityHold after the last ask that named them. Only peers that answer
// rate probes ask, so a peer that speaks the protocol exactly never gets a
// type-24 datagram. The protocol's own FEC, when the user chose it, is left
// as it stands and takes this one's place.
//
// Payload of a link parity (type 24), big-endian:
//   offset 0    1 byte    the sender's link
//   offset 1    8 bytes   first: the lowest number covered
//   offset 9    8 bytes   members: bit i set when first + i is covered (bit 0 always)
//   offset 17   2m bytes  each member's length, lowest number first
//   offset 17+2m W bytes  XOR of the members, each padded with zeros to W, the longest
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "bond/fec.h"
#include "common/clock.h"

namespace korvane {

inline constexpr uint8_t kMsgLinkParity = 24;
inline constexpr int kLinkParityLinks = 8;
// Members of one parity: an eighth more traffic on the lossy link; one loss
// in 8 at 1 % loss is rebuilt unless another member is lost too (about 7 %).
inline constexpr int kLinkParityGroup = 8;
// A group covers numbers within this span of its first (the members' map).
inline constexpr uint64_t kLinkParitySpan = 64;
inline constexpr size_t kLinkParityHeader = 17;
// Members longer than this are not covered.
inline constexpr size_t kLinkParityMaxPacket = kFecMaxShard;
// How long a sender keeps parity on a link after the peer last named it lossy.
inline constexpr auto kLinkParityHold = std::chrono::seconds(3);
// How long a receiver keeps a link's packets after that link's last parity.
inline constexpr auto kLinkParityRecord = std::chrono::seconds(5);
// Packets a receiver keeps per link, by number: twice the span, so the
// packets that follow a group on its link do not push a member out before
// the group's parity arrives.
inline constexpr size_t kLinkParityKeep = 2 * kLinkParitySpan;

// Sending side: one open group per link. Not thread-safe; the caller
// serialises push, flush and enable.
class linkParityEncoder {
 public:
  linkParityEncoder();

  // Sends parity on `link` until `until`.
  void enable(int link, SteadyTime until);
  bool enabled(int link, SteadyTime now) const;

  // Adds ordered packet `sequence`, sent on `link` just now. Returns true and
  // fills `out` with a parity payload to send on the same link after the
  // packet: when the packet completes its group, or when it lies beyond its
  // group's span (the parity is then the old group's, and the packet opens
  // the next). Packets of a link without parity, and packets too long, are
  // not covered.
  bool push(int link, uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, std::vector<uint8_t>& out);
  // The parity of `link`'s open group, if it has members (true), so the tail
  // of a burst does not wait for packets that may not come.
  bool flush(int link, std::vector<uint8_t>& out);

 private:
  struct group {
    uint64_t first = 0;
    uint64_t members = 0;  // bit i: first + i
    int count = 0;
    size_t width = 0;
    std::array<uint16_t, kLinkParityGroup> lengths{};
    std::vector<uint8_t> xored;  // kLinkParityMaxPacket bytes
  };
  void emit(int link, std::vector<uint8_t>& out);

  std::array<SteadyTime, kLinkParityLinks> until_{};
  std::array<group, kLinkParityLinks> groups_;
};

// Receiving side. Thread-safe.
class linkParityDecoder {
 public:
  // Keeps ordered packet `sequence`, come over the sender's link `link`,
  // while that link sends parity.
  void noteData(int link, uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now);
  // Takes a parity payload. When exactly one member is not here, returns it
  // rebuilt; std::nullopt when none or several are missing or the payload is
  // malformed. A member that came but was pushed out of the keep is rebuilt
  // too: the bytes are the same, and the reorder buffer drops the copy.
  std::optional<recoveredPacket> addParity(std::span<const uint8_t> payload, SteadyTime now);

 private:
  struct kept {
    uint64_t sequence = UINT64_MAX;
    std::vector<uint8_t> bytes;
  };
  struct linkKeep {
    SteadyTime recordUntil{};
    std::vector<kept> ring;  // kLinkParityKeep slots, by sequence
  };
  std::mutex mu_;
  std::array<linkKeep, kLinkParityLinks> links_;  // guarded by mu_
};

}  // namespace korvane
