// X25519 Diffie-Hellman (RFC 7748) over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"

namespace korvane::crypto {

inline constexpr size_t kX25519Size = 32;
using X25519Key = std::array<uint8_t, kX25519Size>;

// X25519(scalar, u): the scalar is clamped as RFC 7748 prescribes. An all-zero
// result (the peer sent a low-order point) is an error, as is any OpenSSL
// failure.
Result<X25519Key> x25519(std::span<const uint8_t, kX25519Size> scalar,
                         std::span<const uint8_t, kX25519Size> point);

// X25519(scalar, 9): the public key of a private scalar.
Result<X25519Key> x25519Base(std::span<const uint8_t, kX25519Size> scalar);

}  // namespace korvane::crypto
