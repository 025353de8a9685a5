// channel: the sealed packet channel of one session.
//
// A sealed packet is
//   [0] message type (in clear, authenticated as additional data)
//   [1..8] packet counter, big-endian
//   [9 .. 9+n) ChaCha20-Poly1305 ciphertext of the n-byte payload
//   [9+n .. 25+n) Poly1305 tag
// with the nonce 00 00 00 00 | counter bytes. Each direction has its own key
// and its own counter starting at 0; the receiver keeps a 4096-packet replay
// window.
//
// Thread-safety: seal* may run on several threads at once (serialised by
// sendMu, which also makes counters unique and increasing in lock order);
// open* may run on several threads at once (serialised by recvMu). Sealing
// and opening never wait for each other. No lock is held by a caller's I/O.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "bond/replay_window.h"
#include "common/error.h"
#include "crypto/aead.h"

namespace korvane {

inline constexpr size_t kSealHeaderSize = 9;  // type + counter
inline constexpr size_t kSealTagSize = crypto::kAeadTagSize;
inline constexpr size_t kSealOverhead = kSealHeaderSize + kSealTagSize;  // 25
// The shortest packet open accepts: every message carries at least one byte.
inline constexpr size_t kMinOpenSize = kSealOverhead + 1;
// How far ahead of the highest opened counter a counter may plausibly be: a
// sender's counter advances by one per datagram on all its links together, so
// this is some minutes of traffic at line rate that never arrived.
inline constexpr uint64_t kCounterLeadLimit = uint64_t{1} << 24;

// The one error every refused packet and every refused handshake reply gives:
// "authentication failed". Compare with err.is(authenticationFailedError()).
const Error& authenticationFailedError();

// A packet opened into a buffer the caller owns.
struct openedView {
  uint8_t type = 0;
  std::span<uint8_t> payload;
};

// A packet opened into a buffer of its own.
struct openedPacket {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

class channel {
 public:
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  // Seals in place. `packet` is the whole datagram to be: the n payload bytes
  // already stand at packet[9 .. 9+n) and packet.size() is n + 25. Writes the
  // header and the tag and encrypts the payload where it stands. Returns the
  // counter used. packet.size() < 25 is a caller bug: nothing is sealed and
  // UINT64_MAX is returned.
  uint64_t sealInPlace(uint8_t type, std::span<uint8_t> packet);

  // Seals `payload` into `out`, which must hold payload.size() + 25 bytes (the
  // payload must not overlap `out`). Returns the sealed length, or 0 when `out`
  // is too small (a caller bug; nothing is sealed, no counter used).
  size_t sealTo(uint8_t type, std::span<const uint8_t> payload, std::span<uint8_t> out);

  // Convenience: a new buffer of exactly payload.size() + 25 bytes.
  std::vector<uint8_t> seal(uint8_t type, std::span<const uint8_t> payload);

  // Opens `packet` into a new buffer, or fails with authenticationFailedError()
  // (too short, bad tag, too old, duplicate). A refusal leaves the channel as
  // it was: only accepted packets move the replay window.
  Result<openedPacket> open(std::span<const uint8_t> packet);

  // Opens into `out` (at least packet.size() - 25 bytes, not overlapping the
  // packet); a too-small `out` is refused like a bad packet.
  Result<openedView> openInto(std::span<const uint8_t> packet, std::span<uint8_t> out);

  // Opens in place: the plaintext replaces the ciphertext at packet[9..]. On
  // refusal the payload bytes of `packet` are zeroed.
  Result<openedView> openInPlace(std::span<uint8_t> packet);

  // Whether a packet with this counter (bytes 1..8, in clear) could still be
  // accepted and is not implausibly far ahead of what this channel has opened:
  // within the replay window behind the front, or at most kCounterLeadLimit
  // ahead of it. Costs no cryptography and no lock, so a receiver can judge a
  // datagram from an unknown sender before it spends an AEAD pass on it.
  bool counterPlausible(uint64_t counter) const;

 private:
  friend Result<std::shared_ptr<channel>> newChannel(std::span<const uint8_t>,
                                                     std::span<const uint8_t>);
  channel(std::unique_ptr<crypto::ChaCha20Poly1305> send,
          std::unique_ptr<crypto::ChaCha20Poly1305> recv)
      : sendAEAD_(std::move(send)), recvAEAD_(std::move(recv)) {}

  // Seals packet[9..9+n) read from `plaintext` (which may be that same place).
  uint64_t sealLocked(uint8_t type, const uint8_t* plaintext, std::span<uint8_t> packet);
  Result<openedView> openTo(std::span<const uint8_t> packet, uint8_t* out, size_t outSize);

  std::mutex sendMu_;
  std::unique_ptr<crypto::ChaCha20Poly1305> sendAEAD_;  // guarded by sendMu_
  uint64_t sendCounter_ = 0;                           // guarded by sendMu_

  std::mutex recvMu_;
  std::unique_ptr<crypto::ChaCha20Poly1305> recvAEAD_;  // guarded by recvMu_
  ReplayWindow window_;                                // guarded by recvMu_
  // Copy of window_.nextExpected(), written under recvMu_, read without it.
  std::atomic<uint64_t> frontHint_{0};
};

// A channel whose counters and window are zero, sealing with `sendKey` and
// opening with `recvKey`. Fails (with the AEAD's error) unless both keys are
// 32 bytes long.
Result<std::shared_ptr<channel>> newChannel(std::span<const uint8_t> sendKey,
                                            std::span<const uint8_t> recvKey);

}  // namespace korvane
