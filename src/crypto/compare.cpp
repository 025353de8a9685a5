#include "crypto/compare.h"

namespace korvane::crypto {
namespace {

// Keeps the compiler from turning the accumulation into an early exit.
uint8_t launder(uint8_t value) {
  asm volatile("" : "+r"(value));
  return value;
}

}  // namespace

bool constantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = launder(diff | static_cast<uint8_t>(a[i] ^ b[i]));
  return diff == 0;
}

bool isAllZero(std::span<const uint8_t> data) {
  uint8_t acc = 0;
  for (uint8_t byte : data) acc = launder(acc | byte);
  return acc == 0;
}

}  // namespace korvane::crypto
