// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11d)
// and generator 2, as the parity shards on the wire are defined over it.
//
// The exp and log tables are computed at compile time, so they exist before any
// session and are only ever read: safe from every thread without a lock.
#pragma once

#include <array>
#include <cstdint>

namespace korvane {

struct gf256Tables {
  // exp[i] = 2^i for i = 0..254, and exp[i] = exp[i - 255] above: the doubled
  // length lets mul add two logarithms without a modulo.
  std::array<uint8_t, 512> exp{};
  // log[exp[i]] = i for i = 0..254; log[0] is never used.
  std::array<uint8_t, 256> log{};
};

constexpr gf256Tables buildGf256Tables() {
  gf256Tables t;
  unsigned x = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = static_cast<uint8_t>(x);
    t.log[x] = static_cast<uint8_t>(i);
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (int i = 255; i < 512; ++i) t.exp[i] = t.exp[i - 255];
  return t;
}

inline constexpr gf256Tables kGf256 = buildGf256Tables();

constexpr uint8_t gfMul(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  return kGf256.exp[kGf256.log[a] + kGf256.log[b]];
}

// x / y; y must not be 0.
constexpr uint8_t gfDiv(uint8_t x, uint8_t y) {
  if (x == 0) return 0;
  return kGf256.exp[(kGf256.log[x] + 255 - kGf256.log[y]) % 255];
}

// The 256 products c * x, so a long run of bytes is scaled by one lookup each.
constexpr std::array<uint8_t, 256> gfMulRow(uint8_t c) {
  std::array<uint8_t, 256> row{};
  for (int x = 0; x < 256; ++x) row[x] = gfMul(c, static_cast<uint8_t>(x));
  return row;
}

}  // namespace korvane
