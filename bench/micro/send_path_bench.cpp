// The client's send path per packet: session::sendPacket over 4 alive links
// whose sockets accept and discard, with FEC 10:1, next to sealing alone on
// the same sizes in the same run, so the path's own cost (link views, the
// scheduler, sequence numbers, FEC) is the difference. Argument: packet size;
// TCP and UDP packets alternate.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bond/sched.h"
#include "bond/session.h"

namespace korvane {
namespace {

class DiscardSocket final : public DatagramSocket {
 public:
  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress*) override { return data.size(); }
  Result<size_t> receive(std::span<uint8_t>, UdpAddress*, SteadyTime) override { return fail(socketClosedError()); }
  void close() override {}
  bool isClosed() const override { return false; }
  UdpAddress localAddress() const override { return {}; }
};

std::shared_ptr<session> benchSession(int links) {
  std::vector<std::shared_ptr<pathState>> paths;
  for (int i = 0; i < links; ++i) {
    auto link = std::make_shared<pathState>();
    link->Enabled = true;
    link->started.store(true);
    link->rtt.store(0.02 + 0.01 * i);
    link->setConn(std::make_shared<DiscardSocket>());
    paths.push_back(link);
  }
  std::array<uint8_t, 32> a{}, b{};
  a.fill(1);
  b.fill(2);
  handshake hs;
  hs.ch = newChannel(a, b).value();
  return newSession(2, hs, paths, 10, 1, "auto", nullptr, nullptr);
}

std::vector<uint8_t> packetOf(size_t size, uint8_t protocol, uint8_t flow) {
  std::vector<uint8_t> p(size, 0);
  p[0] = 0x45;
  p[9] = protocol;
  p[12] = 10, p[13] = 77, p[15] = 2;
  p[16] = 93, p[19] = flow;
  p[21] = flow;
  return p;
}

void BM_SendPacket(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto s = benchSession(4);
  std::vector<std::vector<uint8_t>> packets;
  for (uint8_t f = 0; f < 16; ++f) {
    packets.push_back(packetOf(size, 6, f));
    packets.push_back(packetOf(size, 17, f));
  }
  size_t i = 0;
  for (auto _ : state) {
    s->sendPacket(packets[i]);
    if (++i == packets.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  s->close();
}
BENCHMARK(BM_SendPacket)->Arg(64)->Arg(1280);

// The links as the scheduler sees them, as sendPacket builds them once per
// packet (and again per parity shard): enabled, alive, RTT, loss, bytes.
void BM_SendPathLinkViews(benchmark::State& state) {
  auto s = benchSession(static_cast<int>(state.range(0)));
  std::array<linkView, kSchedMaxLinks> views;
  const int64_t now = s->clock.unixNanos();
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->linkViews(views, now));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  s->close();
}
BENCHMARK(BM_SendPathLinkViews)->Arg(4)->Arg(8);

// The scheduler's choice for one TCP packet at a time, as sendPacket asks it.
void BM_SendPathPick(benchmark::State& state) {
  const std::vector<linkView> links{{true, true, 0.02, 0, 0}, {true, true, 0.03, 0, 0}, {true, true, 0.04, 0, 0},
                                    {true, true, 0.05, 0, 0}};
  linkSched sched(4, steadyNow());
  const eligibleList eligible = eligiblePaths(links);
  SteadyTime now = steadyNow();
  int64_t sum = 0;
  for (auto _ : state) {
    sum += sched.pick(links, eligible, 1400, kNoLink, now);
    sum += sched.fastLane(links, eligible, 120, now);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendPathPick);

// Sealing alone, as sendPacket seals (data header and packet).
void BM_SendPathSealOnly(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0)) + kDataHeaderSize;
  std::array<uint8_t, 32> a{}, b{};
  a.fill(1);
  b.fill(2);
  auto ch = newChannel(a, b).value();
  std::vector<uint8_t> buffer(n + kSealOverhead);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch->sealInPlace(3, buffer));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SendPathSealOnly)->Arg(64)->Arg(1280);

}  // namespace
}  // namespace korvane
