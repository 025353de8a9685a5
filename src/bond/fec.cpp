/*
 * Turns complete runs of k consecutive packets into one or two parity payloads on the sending
 * side, and on the receiving side combines those with the packets that arrived to rebuild the lost
 * ones. The encoder holds one block at a time and needs its packets in sequence order. The decoder
 * takes data and parity in any order: both find or create their block in one map, which it leaves
 * once whole, rebuilt or expired. Both sides must weigh shard j with j + 1.
 */
#include "bond/fec.h"

#include <algorithm>
#include <cstring>

#include "bond/gf256.h"
#include "common/byte_order.h"

namespace korvane {

namespace {

// dst[l] ^= src[l] for every l: written plainly so the compiler vectorises it.
void xorInto(uint8_t* dst, const uint8_t* src, size_t n) {
  for (size_t l = 0; l < n; ++l) dst[l] ^= src[l];
}

// dst[l] ^= c * src[l] in GF(256).
void mulXorInto(uint8_t* dst, const uint8_t* src, size_t n, uint8_t c) {
  if (c == 1) {
    xorInto(dst, src, n);
    return;
  }
  const std::array<uint8_t, 256> row = gfMulRow(c);
  for (size_t l = 0; l < n; ++l) dst[l] ^= row[src[l]];
}

}  // namespace

fecEncoder::fecEncoder(int k, int p) {
  // An invalid pair leaves k_ at 0, which push tests before it divides by it.
  if (fecValid(k, p)) {
    k_ = k;
    p_ = p;
  }
}

// Shard bytes and lengths stay as they are: each is overwritten before it counts again, and parity
// is built only from k fresh shards.
void fecEncoder::reset() {
  shards_ = 0;
  width_ = 0;
}

std::vector<std::vector<uint8_t>> fecEncoder::push(uint64_t sequence, std::span<const uint8_t> packet) {
  if (k_ == 0) return {};
  const uint64_t b = sequence / static_cast<uint64_t>(k_);
  const int j = static_cast<int>(sequence % static_cast<uint64_t>(k_));
  // Anything but the expected position starts over, and only position 0 can then go on. With k =
  // 4, skipping sequence 8 makes 9, 10 and 11 return nothing, and 12 opens block 3. A repeated
  // packet also drops what was collected.
  if (b != block_ || j != shards_) {
    block_ = b;
    reset();
  }
  if (j != shards_) {
    // Not the next packet of its block (a gap, or a restart mid-block): this
    // block cannot be protected any more.
    reset();
    return {};
  }
  // The clamp keeps the copy inside the fixed array and the length within the header's 16 bits.
  const size_t n = std::min(packet.size(), kFecMaxShard);
  if (n > 0) std::memcpy(shard_[j].data(), packet.data(), n);
  length_[j] = static_cast<uint16_t>(n);
  width_ = std::max(width_, n);
  ++shards_;
  if (shards_ < k_) return {};

  std::vector<std::vector<uint8_t>> out;
  out.reserve(static_cast<size_t>(p_));
  for (int i = 0; i < p_; ++i) out.push_back(buildParity(i));
  reset();
  return out;
}

std::vector<uint8_t> fecEncoder::buildParity(int index) const {
  const size_t head = kFecHeaderLen + 2 * static_cast<size_t>(k_);
  std::vector<uint8_t> out(head + width_, 0);
  out[0] = 0;
  out[1] = static_cast<uint8_t>(k_);
  putU64(&out[2], block_);
  out[10] = static_cast<uint8_t>(index);
  uint8_t* par = out.data() + head;
  for (int j = 0; j < k_; ++j) {
    putU16(&out[kFecHeaderLen + 2 * static_cast<size_t>(j)], length_[j]);
    // Bytes beyond a shard's length count as 0, so they add nothing.
    if (index == 0) {
      xorInto(par, shard_[j].data(), length_[j]);
    } else {
      mulXorInto(par, shard_[j].data(), length_[j], static_cast<uint8_t>(j + 1));
    }
  }
  return out;
}

fecDecoder::fecDecoder(int k, int p) : k_(fecValid(k, p) ? k : 0), p_(fecValid(k, p) ? p : 0) {}

size_t fecDecoder::pendingBlocks() const {
  std::lock_guard lock(mu_);
  return blocks_.size();
}

fecBlock* fecDecoder::findBlock(uint64_t block, int k, SteadyTime now) {
  if (k != k_) return nullptr;
  // Every number of the block, B k .. B k + k - 1, must fit below the one
  // number the reorder buffer never takes; a larger B would wrap them to
  // small numbers.
  if (block >= UINT64_MAX / static_cast<uint64_t>(k_)) return nullptr;
  // The returned pointer survives later insertions, since unordered_map does not move its
  // elements, but not removeBlock.
  if (auto it = blocks_.find(block); it != blocks_.end()) return &it->second;

  // Only a new block triggers expiry of the old ones.
  while (!created_.empty() && now - created_.front().first > kFecBlockLifetime) {
    const auto [at, number] = created_.front();
    created_.pop_front();
    auto it = blocks_.find(number);
    if (it != blocks_.end() && it->second.created == at) removeBlock(number);
  }

  fecBlock fresh;
  if (!spare_.empty()) {
    fresh = std::move(spare_.back());
    spare_.pop_back();
  }
  fresh.block = block;
  fresh.k = k_;
  fresh.p = p_;
  // A spare still carries its last block's contents. Clearing keeps the capacity of its buffers; a
  // flag left set would pass an old shard off as present.
  for (auto& d : fresh.data) d.clear();
  for (auto& par : fresh.parity) par.clear();
  fresh.length.fill(0);
  fresh.have.fill(false);
  fresh.havePar.fill(false);
  fresh.created = now;
  created_.emplace_back(now, block);
  return &blocks_.emplace(block, std::move(fresh)).first->second;
}

void fecDecoder::removeBlock(uint64_t block) {
  auto node = blocks_.extract(block);
  if (node.empty()) return;
  constexpr size_t kSpareBlocks = 8;
  // Beyond eight spares the block is freed with its node. Its created_ entry stays behind until
  // findBlock pops it.
  if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(node.mapped()));
}

fecBlock* fecDecoder::storeData(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now,
                                bool& complete) {
  complete = false;
  if (k_ == 0) return nullptr;
  const uint64_t number = sequence / static_cast<uint64_t>(k_);
  const int j = static_cast<int>(sequence % static_cast<uint64_t>(k_));
  fecBlock* b = findBlock(number, k_, now);
  if (b == nullptr) return nullptr;
  // A duplicate leaves the first copy in place.
  if (!b->have[j]) {
    b->data[j].assign(packet.begin(), packet.end());
    b->length[j] = static_cast<int>(packet.size());
    b->have[j] = true;
  }
  complete = std::all_of(b->have.begin(), b->have.begin() + k_, [](bool have) { return have; });
  if (complete) {
    removeBlock(number);
    return nullptr;
  }
  return b;
}

bool fecDecoder::addData(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now) {
  std::lock_guard lock(mu_);
  bool complete = false;
  storeData(sequence, packet, now, complete);
  return complete;
}

std::vector<recoveredPacket> fecDecoder::addDataAndRebuild(uint64_t sequence, std::span<const uint8_t> packet,
                                                           SteadyTime now) {
  std::lock_guard lock(mu_);
  bool complete = false;
  fecBlock* b = storeData(sequence, packet, now, complete);
  // A null block is either whole or refused, and without parity 0 rebuild would return nothing.
  if (b == nullptr || !b->havePar[0]) return {};
  std::vector<recoveredPacket> rebuilt = rebuild(*b);
  if (!rebuilt.empty()) removeBlock(b->block);
  return rebuilt;
}

parityResult fecDecoder::addParity(std::span<const uint8_t> payload, SteadyTime now) {
  parityResult result;
  if (k_ == 0 || payload.size() < kFecHeaderLen) return result;
  if (payload[0] != 0 || payload[1] != k_ || payload[10] > 1) return result;
  const size_t head = kFecHeaderLen + 2 * static_cast<size_t>(k_);
  if (payload.size() < head) return result;

  const uint64_t number = getU64(&payload[2]);
  if (number >= UINT64_MAX / static_cast<uint64_t>(k_)) return result;  // see findBlock
  result.accepted = true;
  const int index = payload[10];
  std::lock_guard lock(mu_);
  fecBlock* b = findBlock(number, payload[1], now);
  if (b == nullptr) return result;
  // The header's lengths tell rebuild how long the missing shards are; the data that arrived
  // cannot.
  for (int j = 0; j < k_; ++j) b->length[j] = getU16(&payload[kFecHeaderLen + 2 * static_cast<size_t>(j)]);
  if (!b->havePar[index]) {
    b->parity[index].assign(payload.begin() + static_cast<ptrdiff_t>(head), payload.end());
    b->havePar[index] = true;
  }
  result.packets = rebuild(*b);
  if (!result.packets.empty()) removeBlock(number);
  return result;
}

std::vector<recoveredPacket> fecDecoder::rebuild(fecBlock& b) {
  std::array<int, kFecMaxK> missing{};
  int nMissing = 0;
  int widest = 0;
  for (int j = 0; j < k_; ++j) {
    if (!b.have[j]) missing[nMissing++] = j;
    widest = std::max(widest, b.length[j]);
  }
  // Parity 0 is needed for every repair, even of a single loss, so parity 1 alone has to wait.
  // With k = 4 and p = 1, two missing packets give nothing.
  if (nMissing == 0 || !b.havePar[0] || nMissing > p_ || widest == 0) return {};
  if (nMissing == 2 && !b.havePar[1]) return {};
  const size_t width = static_cast<size_t>(widest);

  // S0 = parity 0 with every present shard removed: the XOR of the missing ones.
  std::vector<uint8_t> s0(width, 0);
  // An empty parity shard (header only) has no bytes, and no buffer to copy from.
  if (!b.parity[0].empty()) std::memcpy(s0.data(), b.parity[0].data(), std::min(width, b.parity[0].size()));
  // For example, shards 5, 9 and 7 have parity 5 ^ 9 ^ 7 = 11; with 9 missing, 11 ^ 5 ^ 7 leaves
  // 9. Shorter shards count as padded with zeros.
  for (int j = 0; j < k_; ++j) {
    if (b.have[j]) xorInto(s0.data(), b.data[j].data(), std::min(width, b.data[j].size()));
  }

  const uint64_t base = b.block * static_cast<uint64_t>(k_);
  std::vector<recoveredPacket> out;
  // Rebuilt bytes run to the full width, so the recorded length cuts off the padding. A lost empty
  // packet yields no entry.
  auto emit = [&](int m, const uint8_t* bytes) {
    const int len = b.length[m];
    if (len <= 0 || len > widest) return;
    out.push_back({base + static_cast<uint64_t>(m), std::vector<uint8_t>(bytes, bytes + len)});
  };

  if (nMissing == 1) {
    emit(missing[0], s0.data());
    return out;
  }

  // Two losses a < b: S1 = parity 1 with the present shards' weighted bytes
  // removed = (a+1)·Da + (b+1)·Db, and S0 = Da + Db, so
  // Da = ((b+1)·S0 + S1) / ((a+1) + (b+1)) and Db = S0 + Da.
  const int a = missing[0];
  // c is the b of the formula above; b already names the block.
  const int c = missing[1];
  std::vector<uint8_t> s1(width, 0);
  if (!b.parity[1].empty()) std::memcpy(s1.data(), b.parity[1].data(), std::min(width, b.parity[1].size()));
  for (int j = 0; j < k_; ++j) {
    if (b.have[j]) {
      mulXorInto(s1.data(), b.data[j].data(), std::min(width, b.data[j].size()), static_cast<uint8_t>(j + 1));
    }
  }
  // Addition in GF(256) is XOR, and a != c, so den is never 0. With the shards 5, 9, 7 and weights
  // 1, 2, 3, parity 1 is 30. If 5 and 9 are lost, S0 = 12, S1 = 23, den = 3 and num = 2 * 12 ^ 23
  // = 15, so Da = 15 / 3 = 5 and Db = 12 ^ 5 = 9.
  const uint8_t den = static_cast<uint8_t>((a + 1) ^ (c + 1));
  const std::array<uint8_t, 256> rowB = gfMulRow(static_cast<uint8_t>(c + 1));
  std::vector<uint8_t> da(width), db(width);
  for (size_t l = 0; l < width; ++l) {
    const uint8_t num = static_cast<uint8_t>(rowB[s0[l]] ^ s1[l]);
    da[l] = gfDiv(num, den);
    db[l] = static_cast<uint8_t>(s0[l] ^ da[l]);
  }
  emit(a, da.data());
  emit(c, db.data());
  return out;
}

}  // namespace korvane
