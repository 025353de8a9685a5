// Per-packet costs of the receive-side reorder buffer and of choosing a link.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "bond/reorder_buffer.h"
#include "bond/sched.h"
#include "bond/sched_choose.h"

namespace korvane {
namespace {

// add in sequence order, the common case: delivered at once.
void BM_ReorderAddInOrder(benchmark::State& state) {
  uint64_t delivered = 0;
  reorderBuffer buf([&](std::span<const uint8_t> p) { delivered += p.size(); });
  const std::vector<uint8_t> pkt(1200, 0x42);
  const SteadyTime now = steadyNow();
  uint64_t seq = 0;
  for (auto _ : state) buf.add(seq++, pkt, now);
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReorderAddInOrder);

// Two striped streams swapped pairwise (1, 0, 3, 2, ...): every other packet is
// held and released by the next.
void BM_ReorderAddPairSwapped(benchmark::State& state) {
  uint64_t delivered = 0;
  reorderBuffer buf([&](std::span<const uint8_t> p) { delivered += p.size(); });
  const std::vector<uint8_t> pkt(1200, 0x42);
  const SteadyTime now = steadyNow();
  uint64_t i = 0;
  for (auto _ : state) {
    buf.add(i ^ 1, pkt, now);
    ++i;
  }
  benchmark::DoNotOptimize(delivered);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReorderAddPairSwapped);

// choosePath per packet over 3 alive links; the argument is the strategy.
// Packets alternate between 1400-byte TCP of 40 flows and 120-byte UDP.
void BM_ChoosePath(benchmark::State& state) {
  const auto strategy = static_cast<schedStrategy>(state.range(0));
  state.SetLabel(std::string(strategyText(strategy)));
  const std::vector<linkView> links{{true, true, 0.03, 0, 0}, {true, true, 0.05, 0, 0}, {true, true, 0.09, 0, 0}};
  linkSched sched(3, steadyNow());
  sched.setCapacity(1, 4e6);
  sched.setCapacity(2, 8e6);
  flowCache flows;
  std::mutex mu;
  const schedContext ctx{links, sched, flows, mu};
  std::vector<std::vector<uint8_t>> packets;
  for (int f = 0; f < 40; ++f) {
    std::vector<uint8_t> tcp(1400, 0);
    tcp[0] = 0x45, tcp[9] = 6, tcp[21] = static_cast<uint8_t>(f);
    std::vector<uint8_t> udp(120, 0);
    udp[0] = 0x45, udp[9] = 17, udp[21] = static_cast<uint8_t>(f);
    packets.push_back(tcp);
    packets.push_back(udp);
  }
  size_t i = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    sum += choosePath(packets[i], strategy, ctx).link;
    if (++i == packets.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ChoosePath)->DenseRange(0, 3);

}  // namespace
}  // namespace korvane
