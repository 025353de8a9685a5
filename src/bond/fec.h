// Forward error correction for ordered (class 0) traffic.
//
// Every k consecutive class-0 packets form a block; the sender adds p parity
// shards (p = 1 or 2) computed over GF(256), and the receiver rebuilds up to p
// lost packets of a block when a parity shard arrives. The code is systematic:
// data packets travel unchanged, parity travels in type 7 datagrams whose
// payload is laid out as below. Relays speak the same format.
//
//   offset 0       1 byte   class, always 0
//   offset 1       1 byte   k
//   offset 2       8 bytes  block number B (sequence div k), big-endian
//   offset 10      1 byte   parity index, 0 or 1
//   offset 11      2k bytes length of each data shard j, big-endian u16
//   offset 11+2k   W bytes  parity bytes, W = longest data shard of the block
//
// Parity 0 is the XOR of the shards; parity 1 weighs shard j with j + 1.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/clock.h"

namespace korvane {

inline constexpr int kFecMaxK = 16;
inline constexpr int kFecMaxP = 2;
// The encoder copies at most this many bytes of a packet into a shard.
inline constexpr size_t kFecMaxShard = 1600;
inline constexpr size_t kFecHeaderLen = 11;
// A decoder block older than this is dropped when another block is created.
inline constexpr auto kFecBlockLifetime = std::chrono::seconds(2);

// True for a usable "k:p": 2 <= k <= 16 and 1 <= p <= 2. Anything else means
// FEC is off in both directions.
constexpr bool fecValid(int k, int p) { return k >= 2 && k <= kFecMaxK && p >= 1 && p <= kFecMaxP; }

// Sending side. Not thread-safe: only the session's sending task calls push.
// Holds at most one partial block, in fixed storage (no allocation per packet).
class fecEncoder {
 public:
  // k = p = 0 (or any invalid pair) makes an encoder that is off.
  fecEncoder(int k = 0, int p = 0);

  int k() const { return k_; }
  int p() const { return p_; }

  // Records class-0 packet `sequence`. Returns the parity shard payloads to send
  // now: none, or exactly p when the packet completes its block. A packet that
  // is not the next one of the current block (a gap) drops the block, which then
  // gets no parity.
  std::vector<std::vector<uint8_t>> push(uint64_t sequence, std::span<const uint8_t> packet);

  // Drops the collected shards.
  void reset();

 private:
  std::vector<uint8_t> buildParity(int index) const;

  int k_ = 0;
  int p_ = 0;
  uint64_t block_ = 0;
  int shards_ = 0;   // shards collected for block_, in position order
  size_t width_ = 0; // longest collected shard
  std::array<uint16_t, kFecMaxK> length_{};
  std::array<std::array<uint8_t, kFecMaxShard>, kFecMaxK> shard_{};
};

struct recoveredPacket {
  uint64_t sequence = 0;  // B * k + j
  std::vector<uint8_t> payload;
};

struct parityResult {
  bool accepted = false;  // false: the payload was malformed and touched nothing
  std::vector<recoveredPacket> packets;  // rebuilt packets, ascending sequence
};

// One block under reconstruction.
struct fecBlock {
  uint64_t block = 0;
  int k = 0;
  int p = 0;
  std::array<std::vector<uint8_t>, kFecMaxK> data;
  std::array<int, kFecMaxK> length{};  // from the data itself or from a parity header
  std::array<bool, kFecMaxK> have{};
  std::array<bool, kFecMaxP> havePar{};
  std::array<std::vector<uint8_t>, kFecMaxP> parity;
  SteadyTime created{};
};

// Receiving side. Thread-safe: every link's reader calls addData and addParity;
// `mu` guards the block map and every block in it. Time is passed in.
class fecDecoder {
 public:
  fecDecoder(int k = 0, int p = 0);

  bool enabled() const { return k_ > 0; }
  int k() const { return k_; }
  int p() const { return p_; }

  // Records data packet `sequence` as a shard. Returns true when this completed
  // its block, which is then forgotten. Never rebuilds anything.
  bool addData(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now);

  // addData, and when the block's parity came first (a parity shard may take
  // a faster link than the block's last data) and the shards now suffice,
  // rebuilds the missing packets and forgets the block. Empty otherwise.
  std::vector<recoveredPacket> addDataAndRebuild(uint64_t sequence, std::span<const uint8_t> packet,
                                                 SteadyTime now);

  // Records one parity shard payload and tries to rebuild its block. A payload
  // with the wrong class, another k, an index above 1 or too short is refused.
  parityResult addParity(std::span<const uint8_t> payload, SteadyTime now);

  // Blocks currently held (for tests and diagnostics).
  size_t pendingBlocks() const;

 private:
  fecBlock* findBlock(uint64_t block, int k, SteadyTime now);  // mu held
  // Records a data shard; forgets its block and sets `complete` when the block
  // is whole. Returns the block while it still misses shards (mu held).
  fecBlock* storeData(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, bool& complete);
  void removeBlock(uint64_t block);                            // mu held
  std::vector<recoveredPacket> rebuild(fecBlock& b);           // mu held

  const int k_;
  const int p_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, fecBlock> blocks_;
  // Blocks in creation order, so expiry pops from the front instead of walking
  // the map; an entry whose block was already removed (or re-created later) is
  // recognised by its creation time and skipped.
  std::deque<std::pair<SteadyTime, uint64_t>> created_;
  // Removed blocks kept for reuse, so their buffers keep their capacity.
  std::vector<fecBlock> spare_;
};

}  // namespace korvane
