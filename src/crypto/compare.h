// Comparisons whose running time does not depend on where the inputs differ,
// for MACs and secrets.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::crypto {

// True when a and b have the same length and the same bytes. Every byte pair is
// XORed, the results are ORed together, and only the final value is tested.
// The lengths themselves are not secret.
bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// True when every byte is zero, looking at all of them.
bool isAllZero(std::span<const uint8_t> data);

}  // namespace korvane::crypto
