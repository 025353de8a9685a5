/*
 * Authenticates a client hello, answers it, and separately decides whether it is new. parseHello
 * turns raw bytes into a helloInfo only after the MAC matches, and both answerHello and the replay
 * guard take that helloInfo on trust, so it has to run first. The two functions keep nothing
 * between calls. The guard is the one piece of shared state, and a mutex covers its table.
 */
#include "bond/handshake_server.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "common/byte_order.h"
#include "common/version.h"
#include "crypto/compare.h"
#include "crypto/hash.h"

namespace korvane {

Result<helloInfo> parseHello(std::span<const uint8_t> packet, const AuthKey& key) {
  if (packet.size() != kHelloSize || packet[0] != kProtocolVersion || packet[1] != kMsgHello) {
    return fail(authenticationFailedError());
  }
  auto mac = crypto::hmacSha256(key, packet.first(kHelloSignedSize));
  // The exact length check above makes this tail 32 bytes, the size of the MAC. No field is
  // unpacked until it matches.
  if (!crypto::constantTimeEqual(mac, packet.subspan(kHelloSignedSize))) {
    return fail(authenticationFailedError());
  }
  helloInfo info;
  info.slot = packet[2];
  std::copy_n(packet.begin() + 3, kHandshakeRandomSize, info.clientRandom.begin());
  std::copy_n(packet.begin() + 19, info.clientPublic.size(), info.clientPublic.begin());
  info.clientClock = static_cast<int64_t>(getU64(packet.data() + 51));
  std::copy_n(packet.begin(), kHelloSignedSize, info.signedPart.begin());
  return info;
}

Result<serverHandshake> answerHello(const helloInfo& hello, const AuthKey& key,
                                    crypto::RandomSource& random, int64_t unixNow) {
  crypto::X25519Key privateKey{};
  // Declared before the first fallible call, so each early return below wipes the private key as
  // well.
  struct Wipe {
    crypto::X25519Key& k;
    ~Wipe() { OPENSSL_cleanse(k.data(), k.size()); }
  } wipe{privateKey};

  if (auto ok = random.fill(privateKey); !ok) return std::unexpected(ok.error());
  auto publicKey = crypto::x25519Base(privateKey);
  if (!publicKey) return std::unexpected(publicKey.error());

  serverHandshake out;
  out.slot = hello.slot;
  out.clientRandom = hello.clientRandom;
  if (auto ok = random.fill(out.serverRandom); !ok) return std::unexpected(ok.error());

  // Derive first: a low-order client key must not get a reply at all.
  auto keys = deriveSessionKeys(privateKey, hello.clientPublic, hello.clientRandom, out.serverRandom);
  if (!keys) return std::unexpected(keys.error());
  auto ch = newChannel(keys->clientRecv, keys->clientSend);
  if (!ch) return std::unexpected(ch.error());
  out.ch = std::move(*ch);

  auto& r = out.reply;
  r[0] = static_cast<uint8_t>(kProtocolVersion);
  r[1] = kMsgHelloReply;
  r[2] = hello.slot;
  std::copy(out.serverRandom.begin(), out.serverRandom.end(), r.begin() + 3);
  std::copy(publicKey->begin(), publicKey->end(), r.begin() + 19);
  putU64(r.data() + 51, static_cast<uint64_t>(unixNow));
  // Covering the hello's signed bytes ties the reply to that one hello: the same reply would fail
  // against another. Reply bytes 0..58 must all be written before this runs.
  auto mac = crypto::hmacSha256(key, {hello.signedPart, std::span(r).first(kHelloSignedSize)});
  std::copy(mac.begin(), mac.end(), r.begin() + kHelloSignedSize);
  return out;
}

Result<void> helloReplayGuard::admit(const helloInfo& hello, int64_t unixNow) {
  // Checked, so that an absurd clock cannot wrap into the accepted range.
  int64_t skew = 0;
  // Both ends are inclusive: with a maximum of 120 and unixNow 1000, clocks 880 to 1120 pass.
  if (__builtin_sub_overflow(unixNow, hello.clientClock, &skew) || skew > maxSkew_ ||
      skew < -maxSkew_) {
    return fail("handshake: stale hello (client clock too far from ours)");
  }
  std::lock_guard lock(mu_);
  // Strictly less, to match the inclusive check above: a hello stamped 1000 still passes at 1120,
  // so its entry must survive that second and may go at 1121.
  std::erase_if(seen_, [&](const auto& entry) { return entry.second < unixNow; });
  // The hello passes the clock check until clientClock + maxSkew.
  auto [it, inserted] = seen_.emplace(hello.clientRandom, hello.clientClock + maxSkew_);
  // emplace leaves an existing entry alone, and the lock spans purge and insert, so of two threads
  // bringing the same random just one is admitted.
  if (!inserted) return fail("handshake: repeated hello");
  return {};
}

size_t helloReplayGuard::remembered() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

}  // namespace korvane
