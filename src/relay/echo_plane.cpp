/*
 * Returns client packets to their sender. start() publishes the port, fromClient() rewrites the
 * packet in place and hands it to that port, and stop() clears the pointer, so calls that load it
 * afterwards drop their packet.
 */
#include "relay/echo_plane.h"

#include <array>

#include "common/byte_order.h"

namespace korvane {

void rewriteDestination(std::span<uint8_t> packet, const std::array<uint8_t, 4>& destination) {
  if (packet.size() < 20) return;
  uint8_t* dst = packet.data() + 16;
  const uint16_t checksum = getU16(packet.data() + 10);
  if (checksum != 0) {
    // HC' = ~(~HC + ~m + m') over the two 16-bit words that change.
    uint32_t sum = static_cast<uint16_t>(~checksum);
    // Changing a word from 0x0A4D to 0x0A4E adds 0xF5B2 + 0x0A4E = 0x10000, which folds to 1, the
    // difference between the words.
    for (int i = 0; i < 4; i += 2) {
      sum += static_cast<uint16_t>(~getU16(dst + i));
      sum += static_cast<uint32_t>((destination[i] << 8) | destination[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    putU16(packet.data() + 10, static_cast<uint16_t>(~sum));
  }
  // Comes last because the sum above reads the old address from these bytes.
  for (int i = 0; i < 4; ++i) dst[i] = destination[i];
}

Result<void> echoPlane::start(clientPort& port) {
  port_.store(&port);
  return {};
}

void echoPlane::fromClient(uint8_t slot, packetFrame& frame) {
  clientPort* port = port_.load();
  if (port == nullptr) return;
  rewriteDestination(frame.packet(), {10, 77, 0, slot});
  if (port->sendToClient(slot, frame)) echoed_.fetch_add(1, std::memory_order_relaxed);
}

void echoPlane::stop() { port_.store(nullptr); }

}  // namespace korvane
