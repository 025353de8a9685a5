/*
 * Seals and opens the packets of one session, with a separate key, lock and cipher for each
 * direction. The sealing calls all end in sealLocked, which takes the next counter, writes the
 * header and encrypts. The opening calls all end in openTo, which verifies the tag, then asks the
 * replay window, then publishes the window's front. counterPlausible reads that published front
 * without a lock, as a cheap test before any decryption.
 */
#include "bond/channel.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "common/log.h"

namespace korvane {
namespace {

std::array<uint8_t, crypto::kAeadNonceSize> nonceFrom(const uint8_t* counterBytes) {
  std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
  std::memcpy(nonce.data() + 4, counterBytes, 8);
  return nonce;
}

}  // namespace

// A function-local static is built once, even when threads race to the first call, so every
// refusal starts from the same object.
const Error& authenticationFailedError() {
  static const Error error("authentication failed");
  return error;
}

Result<std::shared_ptr<channel>> newChannel(std::span<const uint8_t> sendKey,
                                            std::span<const uint8_t> recvKey) {
  auto send = crypto::ChaCha20Poly1305::create(sendKey);
  if (!send) return std::unexpected(send.error());
  auto recv = crypto::ChaCha20Poly1305::create(recvKey);
  if (!recv) return std::unexpected(recv.error());
  // The constructor is private and only this friend may call it, which std::make_shared could not.
  return std::shared_ptr<channel>(new channel(std::move(*send), std::move(*recv)));
}

// Takes sendMu_ itself, so callers must not hold it. The payload length comes from packet.size(),
// which must be at least 25 or the subtraction wraps.
uint64_t channel::sealLocked(uint8_t type, const uint8_t* plaintext, std::span<uint8_t> packet) {
  const size_t n = packet.size() - kSealOverhead;
  std::lock_guard lock(sendMu_);
  // Advanced under the lock and before sealing, so even a failed seal uses up its counter and no
  // nonce repeats under this key.
  const uint64_t counter = sendCounter_++;
  packet[0] = type;
  putU64(packet.data() + 1, counter);
  auto nonce = nonceFrom(packet.data() + 1);
  // Only the type byte is additional data; the counter is bound through the nonce, so altering
  // either fails the tag.
  std::span<const uint8_t> aad(packet.data(), 1);
  std::span<uint8_t, kSealTagSize> tag(packet.data() + kSealHeaderSize + n, kSealTagSize);
  if (!sendAEAD_->seal(nonce, aad, {plaintext, n}, packet.data() + kSealHeaderSize, tag)) {
    // Only an OpenSSL breakdown gets here. The peer will refuse the packet;
    // there is nothing better to do on the packet path than say so loudly.
    writeLog("channel: sealing failed inside OpenSSL");
  }
  return counter;
}

uint64_t channel::sealInPlace(uint8_t type, std::span<uint8_t> packet) {
  if (packet.size() < kSealOverhead) return UINT64_MAX;
  return sealLocked(type, packet.data() + kSealHeaderSize, packet);
}

size_t channel::sealTo(uint8_t type, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  const size_t total = payload.size() + kSealOverhead;
  if (out.size() < total) return 0;
  // Trimmed because sealLocked takes the length from the span: 100 payload bytes in a 1500-byte
  // buffer must pass as 125.
  sealLocked(type, payload.data(), out.first(total));
  return total;
}

std::vector<uint8_t> channel::seal(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet(payload.size() + kSealOverhead);
  sealLocked(type, payload.data(), packet);
  return packet;
}

Result<openedView> channel::openTo(std::span<const uint8_t> packet, uint8_t* out, size_t outSize) {
  if (packet.size() < kMinOpenSize) return fail(authenticationFailedError());
  const size_t n = packet.size() - kSealOverhead;
  if (outSize < n) return fail(authenticationFailedError());
  auto nonce = nonceFrom(packet.data() + 1);
  std::span<const uint8_t> aad(packet.data(), 1);
  std::span<const uint8_t> ciphertext(packet.data() + kSealHeaderSize, n);
  std::span<const uint8_t, kSealTagSize> tag(packet.data() + kSealHeaderSize + n, kSealTagSize);

  std::lock_guard lock(recvMu_);
  if (!recvAEAD_->open(nonce, aad, ciphertext, out, tag)) return fail(authenticationFailedError());
  // The window moves only for packets whose tag verified.
  if (!window_.replayAccept(getU64(packet.data() + 1))) {
    // Decryption has already written the plaintext of this replayed packet to the caller's buffer.
    std::memset(out, 0, n);
    return fail(authenticationFailedError());
  }
  frontHint_.store(window_.nextExpected(), std::memory_order_relaxed);
  return openedView{packet[0], {out, n}};
}

Result<openedPacket> channel::open(std::span<const uint8_t> packet) {
  if (packet.size() < kMinOpenSize) return fail(authenticationFailedError());
  std::vector<uint8_t> payload(packet.size() - kSealOverhead);
  auto view = openTo(packet, payload.data(), payload.size());
  if (!view) return std::unexpected(view.error());
  return openedPacket{view->type, std::move(payload)};
}

Result<openedView> channel::openInto(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  return openTo(packet, out.data(), out.size());
}

Result<openedView> channel::openInPlace(std::span<uint8_t> packet) {
  // Checked before openTo does so, because the subtraction below would wrap on a shorter packet.
  if (packet.size() < kMinOpenSize) return fail(authenticationFailedError());
  return openTo(packet, packet.data() + kSealHeaderSize, packet.size() - kSealOverhead);
}

bool channel::counterPlausible(uint64_t counter) const {
  const uint64_t front = frontHint_.load(std::memory_order_relaxed);
  // With front 5000 and a 4096-packet window, 905 passes and 904 does not. Branching first keeps
  // both unsigned differences from wrapping.
  if (counter < front) return front - counter < ReplayWindow::kBits;
  return counter - front < kCounterLeadLimit;
}

}  // namespace korvane
