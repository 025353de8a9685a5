// The handshake: one 91-byte hello from the client, one 91-byte reply from the
// server, both MACed with the authentication key (SHA-256 of the PSK), and an
// ephemeral X25519 exchange from which HKDF-SHA-256 derives the two session
// keys of the channel.
//
// Hello (client to server), big-endian:
//   [0] protocol version 2  [1] type 1  [2] slot  [3..19) client random
//   [19..51) client X25519 public key  [51..59) client Unix seconds (signed)
//   [59..91) HMAC-SHA-256(key, hello[0..59))
// Reply (server to client):
//   [0] 2  [1] type 2  [2] the hello's slot  [3..19) server random
//   [19..51) server X25519 public key  [51..59) server's own (MACed, not read)
//   [59..91) HMAC-SHA-256(key, hello[0..59) | reply[0..59))
// Keys: HKDF(secret = X25519, salt = client random | server random,
// info = "korvane-bond-v2") gives 64 bytes; the client sends with 0..31 and
// receives with 32..63, the server the other way round.
//
// buildHello, finishHandshake and the server functions (handshake_server.h)
// keep no shared state and may run on several threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "bond/channel.h"
#include "bond/path_state.h"
#include "common/clock.h"
#include "common/error.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

namespace korvane {

inline constexpr uint8_t kMsgHello = 1;
inline constexpr uint8_t kMsgHelloReply = 2;
inline constexpr size_t kHelloSize = 91;
inline constexpr size_t kHelloSignedSize = 59;  // the bytes a MAC covers
inline constexpr size_t kHandshakeRandomSize = 16;
inline constexpr size_t kSessionKeySize = 32;
inline constexpr std::string_view kKeyScheduleInfo = "korvane-bond-v2";

inline constexpr int kHandshakeAttempts = 4;
inline constexpr std::chrono::milliseconds kHandshakeAttemptTimeout{1800};
inline constexpr size_t kHandshakeReceiveBuffer = 2048;

using AuthKey = std::array<uint8_t, 32>;
using HandshakeRandom = std::array<uint8_t, kHandshakeRandomSize>;

// SHA-256 of the PSK text's bytes as typed. The raw PSK is never a key.
AuthKey authKeyFromPsk(std::string_view psk);

// A hello ready to send, with what checking its reply needs. The private key
// is wiped when the value is destroyed.
struct helloMessage {
  std::array<uint8_t, kHelloSize> packet{};
  std::array<uint8_t, kHelloSignedSize> signedPart{};  // packet[0..59)
  crypto::X25519Key privateKey{};

  helloMessage() = default;
  helloMessage(const helloMessage&) = default;
  helloMessage& operator=(const helloMessage&) = default;
  ~helloMessage();
};

// Draws a fresh key pair and random and builds the hello, time-stamped with
// `unixNow`. Fails only when the random source or X25519 fails, with that error.
Result<helloMessage> buildHello(const AuthKey& key, uint8_t slot,
                                crypto::RandomSource& random = crypto::systemRandom(),
                                int64_t unixNow = unixSeconds());

// The 64 bytes of session key material, split as the client uses them.
// Wiped when destroyed.
struct sessionKeys {
  std::array<uint8_t, kSessionKeySize> clientSend{};  // bytes 0..31
  std::array<uint8_t, kSessionKeySize> clientRecv{};  // bytes 32..63
  ~sessionKeys();
};

// The key schedule from the X25519 exchange on. An X25519 failure (a low-order
// peer key) comes back as "pertukaran kunci: <cause>" with the cause attached;
// an HKDF failure unwrapped.
Result<sessionKeys> deriveSessionKeys(std::span<const uint8_t, 32> privateKey,
                                      std::span<const uint8_t, 32> peerPublic,
                                      std::span<const uint8_t, kHandshakeRandomSize> clientRandom,
                                      std::span<const uint8_t, kHandshakeRandomSize> serverRandom);

// Checks `reply` against the hello it answers (its first 59 bytes) and returns
// the client's channel. A reply of the wrong length, version, type or slot, or
// with a wrong MAC, gives authenticationFailedError(); see deriveSessionKeys
// for the other errors.
Result<std::shared_ptr<channel>> finishHandshake(std::span<const uint8_t> helloSigned,
                                                 std::span<const uint8_t, 32> privateKey,
                                                 std::span<const uint8_t> reply,
                                                 const AuthKey& key);

// The result of a client handshake. The session takes over the channel.
struct handshake {
  std::shared_ptr<channel> ch;
  HandshakeRandom serverRandom{};
  HandshakeRandom clientRandom{};
};

struct clientHandshakeResult {
  handshake hs;
  size_t linkIndex = 0;  // the link on which the reply arrived
};

struct clientHandshakeOptions {
  int attempts = kHandshakeAttempts;
  std::chrono::nanoseconds attemptTimeout = kHandshakeAttemptTimeout;
  crypto::RandomSource* random = nullptr;  // nullptr: the system source
};

// Runs the exchange over the links' sockets: attempt i uses link i % links.size()
// (skipped, but counted, when that link has no socket), sends a new hello and
// waits up to attemptTimeout for a valid reply; short datagrams and replies
// that do not check out are ignored, whoever sent them. Returns the handshake
// and the answering link, or the last socket error ("authentication failed"
// when none was met, and at once when there are no links). A failure to build
// a hello ends the exchange at once with that error.
//
// The caller has opened the sockets and nothing else reads them meanwhile.
// Deadlines are per call on DatagramSocket, so nothing is left set on the
// sockets afterwards.
Result<clientHandshakeResult> clientHandshake(std::span<pathState* const> links,
                                              const AuthKey& key, uint8_t slot,
                                              const clientHandshakeOptions& options = {});

}  // namespace korvane
