// The server's half of the handshake, as pure functions for the relay: check a
// hello, answer it, and derive the server's channel (send key = key material
// bytes 32..63, receive key = bytes 0..31). helloReplayGuard lets the relay
// refuse stale and repeated hellos, which the MAC alone cannot tell apart from
// fresh ones.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "bond/handshake.h"

namespace korvane {

// What a verified hello says.
struct helloInfo {
  uint8_t slot = 0;
  HandshakeRandom clientRandom{};
  crypto::X25519Key clientPublic{};
  int64_t clientClock = 0;  // the client's Unix seconds
  std::array<uint8_t, kHelloSignedSize> signedPart{};  // hello[0..59), MACed again by the reply
};

// Checks length, version, type and MAC (in constant time). Every failure is
// authenticationFailedError(). The clock and random are not judged here: see
// helloReplayGuard.
Result<helloInfo> parseHello(std::span<const uint8_t> packet, const AuthKey& key);

// The server's answer to one hello.
struct serverHandshake {
  std::array<uint8_t, kHelloSize> reply{};
  std::shared_ptr<channel> ch;  // seals with key bytes 32..63, opens with 0..31
  HandshakeRandom serverRandom{};
  HandshakeRandom clientRandom{};
  uint8_t slot = 0;
};

// Draws a fresh key pair and random, builds the reply (bytes 51..58 carry
// `unixNow`) and derives the server's channel. Fails when the random source
// fails, or with "pertukaran kunci: ..." when the client's public key is of low
// order.
Result<serverHandshake> answerHello(const helloInfo& hello, const AuthKey& key,
                                    crypto::RandomSource& random = crypto::systemRandom(),
                                    int64_t unixNow = unixSeconds());

inline constexpr int64_t kHelloMaxClockSkewSeconds = 120;

// Refuses hellos whose clock is more than maxSkew seconds away from the
// server's, and hellos whose client random was already admitted (a replayed
// hello). A random is remembered only as long as its hello's clock would still
// pass, so memory stays bounded by the rate of genuine (MACed) hellos.
// Thread-safe.
class helloReplayGuard {
 public:
  explicit helloReplayGuard(int64_t maxSkewSeconds = kHelloMaxClockSkewSeconds)
      : maxSkew_(maxSkewSeconds) {}

  // Admits and remembers the hello, or explains the refusal.
  Result<void> admit(const helloInfo& hello, int64_t unixNow);

  size_t remembered() const;

 private:
  const int64_t maxSkew_;
  mutable std::mutex mu_;
  std::map<HandshakeRandom, int64_t> seen_;  // random -> last second it matters; guarded by mu_
};

}  // namespace korvane
