/*
 * Folds the header fields into one 64-bit FNV-1a value. Source and destination are hashed in
 * packet order, so the two directions of a connection normally get different hashes.
 */
#include "bond/flow_hash.h"

namespace korvane {

namespace {
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnvAdd(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}
}  // namespace

uint64_t flowHash(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return 1;
  uint64_t h = kFnvOffset;
  h = fnvAdd(h, packet.data() + 12, 8);
  h = fnvAdd(h, packet.data() + 9, 1);
  if (packet.size() >= 24) h = fnvAdd(h, packet.data() + 20, 4);
  return h == 0 ? 1 : h;
}

}  // namespace korvane
