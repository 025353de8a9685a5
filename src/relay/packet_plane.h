// The seam between the relay's sessions and what the relay does with client
// traffic: where the IPv4 packets of clients go, and where packets for
// clients come from.
//
// Echo mode (echo_plane.h) answers every client packet to the client itself.
// Tun mode implements the same interface over a TUN device: fromClient writes
// the packet to the device, and a reader task of its own reads packets from
// the device and hands each one to clientPort::sendToClient for the slot named
// by its destination address 10.77.0.<slot>.
//
// Packets travel in packetFrames: buffers with room in front of the packet
// for the datagram headers and behind it for the tag, so a packet is sealed
// where it stands and the data path copies nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bond/channel.h"
// The wire constants (message types, the bondData header) shared with the client.
#include "bond/session.h"
#include "common/error.h"

namespace korvane {

// Room a frame keeps in front of its packet (seal header + data header) and
// behind it (the tag).
inline constexpr size_t kFrameHeadroom = kSealHeaderSize + kDataHeaderSize;  // 20
inline constexpr size_t kFrameTailroom = kSealTagSize;                       // 16

// One IPv4 packet at buffer[kFrameHeadroom .. kFrameHeadroom + length), with
// buffer.size() >= length + kFrameHeadroom + kFrameTailroom. The bytes around
// the packet belong to whoever sends the frame and are overwritten.
struct packetFrame {
  std::span<uint8_t> buffer;
  size_t length = 0;

  std::span<uint8_t> packet() const { return buffer.subspan(kFrameHeadroom, length); }
  // The largest packet a buffer of this size can carry.
  static size_t capacityOf(size_t bufferSize) {
    return bufferSize > kFrameHeadroom + kFrameTailroom ? bufferSize - kFrameHeadroom - kFrameTailroom : 0;
  }
};

// The way back to the clients, implemented by the relay server.
// Thread-safe: any task may send at any time.
class clientPort {
 public:
  virtual ~clientPort() = default;
  // Sends the frame's packet to the client of `slot` as a data datagram on one
  // of its links (class 0 with parity for TCP, class 1 otherwise). Seals the
  // frame in place. False when there is no session or no link for the slot.
  // `more`: more packets for the same slot follow at once (the rest of one
  // large read), so the datagram may wait to leave with them; the last one
  // (without `more`) sends them all.
  virtual bool sendToClient(uint8_t slot, packetFrame& frame, bool more = false) = 0;
};

// What the relay does with client traffic.
class packetPlane {
 public:
  virtual ~packetPlane() = default;

  // A short name for the log ("echo", "tun").
  virtual std::string_view name() const = 0;

  // Prepares the plane and hands it the way back to clients; `port` outlives
  // every use the plane makes of it (until stop() returns).
  virtual Result<void> start(clientPort& port) = 0;

  // One IPv4 packet from the client of `slot`: at least 20 bytes, version 4,
  // source address 10.77.0.<slot> (the relay has checked). Class-1 packets
  // come as they arrive; class-0 packets in sequence order, from inside the
  // session's reorder buffer, so this must not block for long and must not
  // call back into the same session's receive path. The plane may reuse the
  // frame to answer (sendToClient with the same frame). Called from several
  // tasks at once.
  virtual void fromClient(uint8_t slot, packetFrame& frame) = 0;

  // Hands on whatever fromClient held back to join with what follows. The
  // relay calls it before a reader waits for more datagrams and after every
  // timer pass, so nothing waits while the clients are quiet.
  virtual void flush() {}

  // Stops the plane's own tasks. Idempotent.
  virtual void stop() = 0;
};

}  // namespace korvane
