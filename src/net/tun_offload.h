// The tunnel device's offloads, done in user space. With offloads on, the tun
// driver puts a 10-byte header before every packet, and the PC's TCP stack may
// hand over one IPv4 TCP packet of up to 64 KiB that the "hardware" is left to
// cut into segments, with its checksums left to finish. One such read replaces
// dozens of reads and dozens of trips through the sender's stack, which is
// where a tunnel on a small machine spends its time. The tunnel itself carries
// ordinary MTU-sized packets, so the reader cuts and finishes them here, the way
// a network card would, before they reach the session.
//
// Pure logic: no system calls; the device reader feeds it what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvane {

// The header's size when offloads are on (the driver's default).
inline constexpr size_t kVnetHeaderSize = 10;
// The largest packet the driver hands over with offloads on: a 64 KiB TCP
// packet and its header.
inline constexpr size_t kOffloadFrameMax = 65536 + kVnetHeaderSize;

// The header the driver puts before each packet. Its fields are in the
// machine's own byte order (the driver's default for the legacy header).
struct vnetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kGsoNone = 0;
  static constexpr uint8_t kGsoTcp4 = 1;
  static constexpr uint8_t kGsoEcn = 0x80;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;
  uint16_t segmentSize = 0;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;
};

std::optional<vnetHeader> parseVnetHeader(std::span<const uint8_t> frame);

// The ones' complement sum of `data` (as 16-bit big-endian words, an odd last
// byte padded with zero) added to `sum`, not yet folded.
uint64_t onesComplementAdd(uint64_t sum, std::span<const uint8_t> data);
// Folds a sum to 16 bits.
uint16_t foldChecksum(uint64_t sum);

// Cuts one frame (header first) into the packets the tunnel carries.
//
// Usage: start(frame), then next(out) until it returns 0. The frame must stay
// unchanged until the last next(). Not thread-safe: one reader owns it.
class offloadSplitter {
 public:
  // Takes a frame as the driver handed it. Returns false, and yields nothing,
  // when it cannot be cut soundly: shorter than its header, an offload kind
  // other than TCP over IPv4, headers that the frame does not hold, a zero
  // segment size, or a checksum place outside the packet.
  bool start(std::span<const uint8_t> frame);

  // Writes the next packet into `out` and returns its length, or 0 once every
  // packet of the frame went out. A packet longer than `out` is dropped with
  // the rest of the frame (0), never cut short.
  size_t next(std::span<uint8_t> out);

  // Packets of the current frame not yet handed out.
  size_t remaining() const;

 private:
  size_t nextWhole(std::span<uint8_t> out);
  size_t nextSegment(std::span<uint8_t> out);

  std::span<const uint8_t> packet_;  // the frame without its header
  vnetHeader header_;
  size_t headersLength_ = 0;  // IPv4 and TCP headers of a large TCP packet
  size_t payloadOffset_ = 0;  // payload bytes already cut into segments
  size_t segmentIndex_ = 0;
  bool wholeLeft_ = false;  // a packet that needs no cutting, not yet handed out
};

}  // namespace korvane
