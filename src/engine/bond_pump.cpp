// The tunnel pump: "tun-baca" reads the PC's packets from the tunnel device
// and hands them to the session; the session's delivery writes the server's
// packets back into the device. The device is looked up under the state mutex
// on every call, so a teardown that clears it stops both directions. Also the
// MTU self-test ("uji-mtu"), which only probes and reports.
#include "bond/loops.h"
#include "common/log.h"
#include "engine/bond_backend.h"

namespace korvane {

void bondModeBackend::readTunnel(engine& owner, session& s) {
  std::shared_ptr<tunDevice> device;
  {
    std::lock_guard lock(owner.mu);
    device = owner.tun;
  }
  if (!device) return;
  std::array<uint8_t, kPumpBufferSize> buffer{};
  while (!s.done.isClosed()) {
    auto n = device->Read(buffer);
    if (!n) {
      if (s.closed.load()) return;
      owner.setError(fmt::format("TUN read failed: {}", n.error()));
      s.close();
      return;
    }
    if (*n == 0) continue;
    // The rest of one large read may share this packet's system call.
    s.sendPacket(std::span<const uint8_t>(buffer.data(), *n), device->hasPendingPackets());
    owner.packetsOut.fetch_add(1, std::memory_order_relaxed);
  }
}

void bondModeBackend::writeTunnel(engine& owner, std::span<const uint8_t> packet) {
  std::shared_ptr<tunDevice> device;
  {
    std::lock_guard lock(owner.mu);
    device = owner.tun;
  }
  if (!device) return;
  if (auto written = device->Write(packet); written) {
    owner.packetsIn.fetch_add(1, std::memory_order_relaxed);
    owner.downBytes.fetch_add(packet.size(), std::memory_order_relaxed);
    return;
  }
  const uint64_t drops = owner.tunWriteDrop.fetch_add(1, std::memory_order_relaxed) + 1;
  if (drops == 1 || drops % kTunWriteWarnEvery == 0) {
    owner.logf(
        "warning: {} packet(s) from the server did not fit the tunnel MTU ({} bytes) - check that both "
        "sides run the same version",
        drops, packet.size());
  }
}

void bondModeBackend::mtuSelfTest(engine& owner, session& s, int mtu) {
  // The test belongs to its session: once that ends there is nothing to learn.
  if (s.done.waitFor(timings_.mtuFirstDelay)) return;
  int size = mtu;
  for (int attempt = 1; attempt <= kMtuTestTries; ++attempt) {
    if (attempt > 1) {
      size -= kMtuTestStep;
      owner.logf("full-size packets did not return - retrying with MTU {}", size);
    }
    const uint64_t before = s.probeSeen.load();
    sendProbePings(s, size);
    if (s.done.waitFor(timings_.mtuTryWait)) return;
    if (s.probeSeen.load() > before) {
      owner.logf("MTU self-test OK: full-size packets pass on every link ({} bytes)", size);
      return;
    }
  }
  owner.logf("WARNING: {}-byte packets never came back on any link - the path PC->VPS drops large UDP packets.",
             mtu);
  owner.logf("Set MTU to 1200 in Settings and reconnect; if it still fails, check the ISP/router for UDP "
             "filtering.");
}

}  // namespace korvane
