// The other half of the tunnel device's offloads: packets on their way into
// the device. Consecutive TCP segments of one bulk flow are joined into one
// large packet that the driver takes with a header saying how to cut it again,
// the way a network card's receive offload joins them. The receiving stack
// then handles (and acknowledges) one packet where it would have handled
// dozens; fewer acknowledgements also means fewer packets back through the
// tunnel. A forwarding host cuts the large packet into the original segments
// on its way out.
//
// Only segments that join losslessly are joined: the same flow and headers,
// contiguous sequence numbers and IP IDs, the same size (the last may be
// shorter), plain acknowledgement flags, valid checksums. Cutting a joined
// packet gives back exactly the segments that went in. Everything else goes
// to the device whole, in order, behind whatever was pending.
//
// Pure logic: the caller hands a sink that writes each frame (header and
// packet, as two parts) to the device. Not thread-safe: the caller serialises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "net/tun_offload.h"

namespace korvane {

class segmentCoalescer {
 public:
  // Writes one frame: the driver's header, then the packet.
  using sink = std::function<void(std::span<const uint8_t> header, std::span<const uint8_t> packet)>;

  // At most this many segments go into one large packet.
  static constexpr size_t kMaxSegments = 64;

  segmentCoalescer();

  // Takes one IPv4 packet: joins it to the pending large packet, starts a new
  // one with it, or writes it (after the pending one) whole. A packet that
  // ends a run (PSH, or shorter than its run's segments) flushes at once.
  void add(std::span<const uint8_t> packet, const sink& write);

  // Writes the pending packet, if any. Call it before waiting for more input,
  // so that nothing is held back while the tunnel is idle.
  void flush(const sink& write);

  // Segments waiting in the pending packet.
  size_t pending() const { return segments_; }

 private:
  bool joins(std::span<const uint8_t> packet) const;
  void start(std::span<const uint8_t> packet);

  std::vector<uint8_t> packet_;  // the pending packet: the first segment's headers, then every payload
  size_t length_ = 0;            // bytes of packet_ in use
  size_t segments_ = 0;
  size_t headersLength_ = 0;
  size_t segmentSize_ = 0;  // the first segment's payload
  uint32_t nextSequence_ = 0;
  bool pushed_ = false;  // a PSH was joined
};

}  // namespace korvane
