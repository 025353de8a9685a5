// The secure random source. Code that draws secrets takes a RandomSource so
// tests can make it fail; production code uses systemRandom().
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"

namespace korvane::crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely or fails.
  virtual Result<void> fill(std::span<uint8_t> out) = 0;
};

// OpenSSL's CSPRNG (seeded from the OS). Thread-safe; lives for the process.
RandomSource& systemRandom();

// Shorthand for systemRandom().fill(out).
Result<void> secureRandom(std::span<uint8_t> out);

}  // namespace korvane::crypto
