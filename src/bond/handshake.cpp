/*
 * Runs the client's side of a key exchange authenticated by a shared key. clientHandshake sends a
 * fresh hello over one link and listens until a deadline; finishHandshake checks the reply against
 * that hello and turns the derived session keys into a channel. The hello's private key and signed
 * bytes must be kept until then, because a reply can be checked and used only with them.
 */
#include "bond/handshake.h"

#include <algorithm>
#include <vector>

#include <openssl/crypto.h>

#include "common/byte_order.h"
#include "common/version.h"
#include "crypto/compare.h"
#include "crypto/hash.h"

namespace korvane {
namespace {

std::span<const uint8_t> textBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

AuthKey authKeyFromPsk(std::string_view psk) { return crypto::sha256(textBytes(psk)); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on an object about to die.
helloMessage::~helloMessage() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

sessionKeys::~sessionKeys() {
  OPENSSL_cleanse(clientSend.data(), clientSend.size());
  OPENSSL_cleanse(clientRecv.data(), clientRecv.size());
}

Result<helloMessage> buildHello(const AuthKey& key, uint8_t slot, crypto::RandomSource& random,
                                int64_t unixNow) {
  helloMessage hello;
  if (auto ok = random.fill(hello.privateKey); !ok) return std::unexpected(ok.error());
  auto publicKey = crypto::x25519Base(hello.privateKey);
  if (!publicKey) return std::unexpected(publicKey.error());

  auto& p = hello.packet;
  p[0] = static_cast<uint8_t>(kProtocolVersion);
  p[1] = kMsgHello;
  p[2] = slot;
  if (auto ok = random.fill(std::span(p).subspan(3, kHandshakeRandomSize)); !ok) {
    return std::unexpected(ok.error());
  }
  // The layout is fixed: random from 3, public key from 19, time from 51, then the MAC after the
  // signed part. finishHandshake reads the reply's random and public key at the same offsets, so
  // they must change together.
  std::copy(publicKey->begin(), publicKey->end(), p.begin() + 19);
  putU64(p.data() + 51, static_cast<uint64_t>(unixNow));
  auto mac = crypto::hmacSha256(key, std::span(p).first(kHelloSignedSize));
  std::copy(mac.begin(), mac.end(), p.begin() + kHelloSignedSize);
  std::copy_n(p.begin(), kHelloSignedSize, hello.signedPart.begin());
  return hello;
}

Result<sessionKeys> deriveSessionKeys(std::span<const uint8_t, 32> privateKey,
                                      std::span<const uint8_t, 32> peerPublic,
                                      std::span<const uint8_t, kHandshakeRandomSize> clientRandom,
                                      std::span<const uint8_t, kHandshakeRandomSize> serverRandom) {
  auto shared = crypto::x25519(privateKey, peerPublic);
  if (!shared) return wrapFail("pertukaran kunci: %w", shared.error());
  // Both ends must put the client's random first, or they derive different keys.
  std::array<uint8_t, 2 * kHandshakeRandomSize> salt{};
  std::copy(clientRandom.begin(), clientRandom.end(), salt.begin());
  std::copy(serverRandom.begin(), serverRandom.end(), salt.begin() + kHandshakeRandomSize);
  std::array<uint8_t, 2 * kSessionKeySize> okm{};
  auto ok = crypto::hkdfSha256(*shared, salt, textBytes(kKeyScheduleInfo), okm);
  // Wiped before the result is checked, so the shared secret is cleared on failure too.
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!ok) return std::unexpected(ok.error());
  sessionKeys keys;
  // The first half is the client's sending key, so the server has to receive with it.
  std::copy_n(okm.begin(), kSessionKeySize, keys.clientSend.begin());
  std::copy_n(okm.begin() + kSessionKeySize, kSessionKeySize, keys.clientRecv.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return keys;
}

Result<std::shared_ptr<channel>> finishHandshake(std::span<const uint8_t> helloSigned,
                                                 std::span<const uint8_t, 32> privateKey,
                                                 std::span<const uint8_t> reply,
                                                 const AuthKey& key) {
  // The sizes are tested first: the byte reads and fixed-extent subspans below rely on them. A
  // failed check here and a wrong MAC give the same error.
  if (helloSigned.size() != kHelloSignedSize || reply.size() != kHelloSize ||
      reply[0] != kProtocolVersion || reply[1] != kMsgHelloReply || reply[2] != helloSigned[2]) {
    return fail(authenticationFailedError());
  }
  // The MAC runs over our hello as well as the reply, so a reply to an earlier hello, which had
  // other random bytes, fails. It is checked before the peer's public key enters the exchange.
  auto mac = crypto::hmacSha256(key, {helloSigned, reply.first(kHelloSignedSize)});
  if (!crypto::constantTimeEqual(mac, reply.subspan(kHelloSignedSize))) {
    return fail(authenticationFailedError());
  }
  auto keys = deriveSessionKeys(privateKey, reply.subspan<19, 32>(),
                                helloSigned.subspan<3, kHandshakeRandomSize>(),
                                reply.subspan<3, kHandshakeRandomSize>());
  if (!keys) return std::unexpected(keys.error());
  return newChannel(keys->clientSend, keys->clientRecv);
}

Result<clientHandshakeResult> clientHandshake(std::span<pathState* const> links,
                                              const AuthKey& key, uint8_t slot,
                                              const clientHandshakeOptions& options) {
  Error lastError = authenticationFailedError();
  if (links.empty()) return fail(lastError);
  crypto::RandomSource& random = options.random ? *options.random : crypto::systemRandom();
  std::vector<uint8_t> buffer(kHandshakeReceiveBuffer);

  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    // Attempts go round the links: two links and five attempts give 0, 1, 0, 1, 0. A link without
    // a conn still uses up its turn.
    const size_t index = static_cast<size_t>(attempt) % links.size();
    pathState& link = *links[index];
    if (!link.conn()) continue;

    // Each attempt gets its own key pair and random. A failure here ends the handshake instead of
    // moving on to the next link.
    auto hello = buildHello(key, slot, random);
    if (!hello) return std::unexpected(hello.error());

    // Set once per attempt, so stray datagrams do not extend the wait.
    const SteadyTime deadline =
        steadyNow() + std::chrono::duration_cast<SteadyClock::duration>(options.attemptTimeout);
    if (auto sent = link.sendDatagram(hello->packet); !sent) {
      lastError = sent.error();
      continue;
    }
    while (true) {
      auto got = link.recvDatagram(buffer, deadline);
      if (!got) {
        // Rejected replies leave lastError alone, so if this was the last attempt the caller sees
        // the receive error that ended the wait.
        lastError = got.error();
        break;
      }
      if (got->size < kHelloSize) continue;
      std::span<const uint8_t> reply(buffer.data(), got->size);
      auto ch = finishHandshake(hello->signedPart, hello->privateKey, reply, key);
      if (!ch) continue;  // not our reply: keep listening until the deadline
      clientHandshakeResult result;
      result.hs.ch = std::move(*ch);
      std::copy_n(hello->packet.begin() + 3, kHandshakeRandomSize, result.hs.clientRandom.begin());
      std::copy_n(reply.begin() + 3, kHandshakeRandomSize, result.hs.serverRandom.begin());
      result.linkIndex = index;
      return result;
    }
  }
  return fail(lastError);
}

}  // namespace korvane
