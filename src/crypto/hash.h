// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869) over OpenSSL.
// All functions are thread-safe and keep no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "common/error.h"

namespace korvane::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

Sha256Digest sha256(std::span<const uint8_t> data);

// HMAC-SHA-256 under `key` over the concatenation of `parts`, without
// building that concatenation.
Sha256Digest hmacSha256(std::span<const uint8_t> key,
                        std::initializer_list<std::span<const uint8_t>> parts);
inline Sha256Digest hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmacSha256(key, {data});
}

// HKDF-Extract: PRK = HMAC(salt, ikm). An empty salt stands for 32 zero bytes.
Sha256Digest hkdfSha256Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// HKDF-Expand of `prk` with `info` into out.size() bytes; at most 255 * 32
// bytes may be asked for, and the PRK must be at least 32 bytes.
Result<void> hkdfSha256Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                              std::span<uint8_t> out);

// Extract then expand.
Result<void> hkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                        std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace korvane::crypto
