// Echo mode: every client packet goes straight back to the client that sent
// it, with its destination rewritten to the client's tunnel address
// 10.77.0.<slot> (the client accepts only packets for that address). Nothing
// else in the packet changes, apart from the IPv4 header checksum, which is
// adjusted for the new destination when the sender filled it in.
#pragma once

#include <array>
#include <atomic>

#include "relay/packet_plane.h"

namespace korvane {

class echoPlane final : public packetPlane {
 public:
  std::string_view name() const override { return "echo"; }
  Result<void> start(clientPort& port) override;
  void fromClient(uint8_t slot, packetFrame& frame) override;
  void stop() override;

  uint64_t echoed() const { return echoed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<clientPort*> port_{nullptr};
  std::atomic<uint64_t> echoed_{0};
};

// Rewrites the destination address of an IPv4 packet (at least 20 bytes) and,
// when its header checksum is not zero, updates the checksum for the change
// (RFC 1624). Exposed for tests.
void rewriteDestination(std::span<uint8_t> packet, const std::array<uint8_t, 4>& destination);

}  // namespace korvane
