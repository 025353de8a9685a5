// ChaCha20-Poly1305 AEAD (RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag)
// over OpenSSL's EVP interface.
//
// One instance keeps one EVP context keyed once at creation; each operation
// only loads a new nonce into it, so sealing or opening a packet allocates
// nothing. Not thread-safe: an instance serves one direction of a channel,
// under that direction's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"

struct evp_cipher_ctx_st;

namespace korvane::crypto {

inline constexpr size_t kAeadKeySize = 32;
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;

class ChaCha20Poly1305 {
 public:
  // Fails when the key is not 32 bytes long or OpenSSL cannot set up a context.
  static Result<std::unique_ptr<ChaCha20Poly1305>> create(std::span<const uint8_t> key);

  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Encrypts `in` into `out` (same length; `out` may be `in` itself, any other
  // overlap is not allowed), authenticating `aad` as well, and writes the tag.
  // Returns false only when OpenSSL itself fails.
  bool seal(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out, std::span<uint8_t, kAeadTagSize> tag);

  // Decrypts `in` into `out` (same aliasing rule as seal) and verifies `tag`.
  // Returns false when the tag does not verify; `out` is then zeroed so that no
  // unauthenticated plaintext is left behind.
  bool open(std::span<const uint8_t, kAeadNonceSize> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> in, uint8_t* out, std::span<const uint8_t, kAeadTagSize> tag);

 private:
  ChaCha20Poly1305(evp_cipher_ctx_st* encrypt, evp_cipher_ctx_st* decrypt)
      : encrypt_(encrypt), decrypt_(decrypt) {}
  evp_cipher_ctx_st* encrypt_;
  evp_cipher_ctx_st* decrypt_;
};

}  // namespace korvane::crypto
