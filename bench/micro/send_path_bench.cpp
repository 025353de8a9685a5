// The client's send path per packet: session::sendPacket over 4 alive links
// whose sockets accept and discard, with FEC 10:1, next to sealing alone on
// the same sizes in the same run, so the path's own cost (link views, the
// scheduler, sequence numbers, FEC) is the difference. Argument: packet size;
// TCP and UDP packets alternate.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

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
