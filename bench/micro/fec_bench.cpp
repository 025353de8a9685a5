// FEC costs on the packet path: the encoder per packet (parity built once per
// block) and the decoder receiving a block with one or two losses.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bond/fec.h"

namespace korvane {
namespace {

constexpr size_t kPacket = 1200;

std::vector<std::vector<uint8_t>> randomPackets(int n, size_t size) {
  std::mt19937 rng(1);
  std::vector<std::vector<uint8_t>> out(static_cast<size_t>(n), std::vector<uint8_t>(size));
  for (auto& p : out) {
    for (auto& b : p) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// push of 1200-byte packets; k and p from the arguments.
void BM_FecPush(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  fecEncoder enc(k, p);
  const auto packets = randomPackets(k, kPacket);
  uint64_t seq = 0;
  size_t shards = 0;
  for (auto _ : state) {
    auto par = enc.push(seq, packets[seq % static_cast<uint64_t>(k)]);
    shards += par.size();
    benchmark::DoNotOptimize(par);
    ++seq;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.counters["parity"] = static_cast<double>(shards);
}
BENCHMARK(BM_FecPush)->Args({10, 1})->Args({8, 2})->ArgNames({"k", "p"});

// One block received with `lost` losses (the first `lost` positions) and its
// parity: addData of the rest, addParity of each shard, rebuild included.
void BM_FecRebuild(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const int lost = static_cast<int>(state.range(2));
  const auto packets = randomPackets(k, kPacket);
  fecEncoder enc(k, p);
  std::vector<std::vector<uint8_t>> parity;
  for (int j = 0; j < k; ++j) {
    for (auto& s : enc.push(static_cast<uint64_t>(j), packets[static_cast<size_t>(j)])) parity.push_back(s);
  }
  fecDecoder dec(k, p);
  const SteadyTime now = steadyNow();
  uint64_t block = 0;
  size_t rebuilt = 0;
  for (auto _ : state) {
    // Re-label the block so each iteration is a new one.
    for (auto& s : parity) {
      for (int b = 0; b < 8; ++b) s[2 + static_cast<size_t>(b)] = static_cast<uint8_t>(block >> (56 - 8 * b));
    }
    for (int j = lost; j < k; ++j) {
      dec.addData(block * static_cast<uint64_t>(k) + static_cast<uint64_t>(j), packets[static_cast<size_t>(j)], now);
    }
    for (const auto& s : parity) rebuilt += dec.addParity(s, now).packets.size();
    ++block;
  }
  if (rebuilt != state.iterations() * static_cast<size_t>(lost)) state.SkipWithError("rebuild failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * static_cast<size_t>(k) * kPacket));
}
BENCHMARK(BM_FecRebuild)->Args({10, 1, 1})->Args({8, 2, 2})->ArgNames({"k", "p", "lost"});

}  // namespace
}  // namespace korvane
