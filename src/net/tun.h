// tunDevice: the layer-3 tunnel device through which bond mode exchanges the
// PC's IPv4 packets. Packets are bare IPv4, no framing.
//
// Thread-safety: one reader and one writer may run at once, and Close may be
// called from any thread while a Read or Write is in progress; those calls
// then return promptly and no call ever uses a released device handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

class tunDevice {
 public:
  virtual ~tunDevice() = default;
  // Removes what opening added (routes) and releases the device. Idempotent.
  virtual Result<void> Close() = 0;
  // Copies one packet into `buffer`; waits at most about 1 s and returns 0 bytes
  // when nothing arrived. After Close it returns an error.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // True while packets of the last read are still to be handed out: the next
  // Read returns at once. (One large read from the system may hold many.)
  virtual bool hasPendingPackets() const { return false; }
  virtual Result<void> SetMTU(int mtu) = 0;
  // Hands one packet to the OS. A device may hold a packet back to join it
  // with the ones that follow (flushWrites hands it on).
  virtual Result<size_t> Write(std::span<const uint8_t> packet) = 0;
  // Hands on every packet Write held back.
  virtual void flushWrites() {}
  // The adapter name actually created ("Korvane", "Korvane1", ...).
  virtual std::string name() const = 0;
};

class CommandRunner;

// Creates the tunnel adapter (names "Korvane", "Korvane1".."Korvane3" tried in
// order), gives it `address` (10.77.0.<slot>, mask 255.255.255.0) with up to 20
// attempts, its MTU and the two half-default routes through 10.77.0.1 metric 5.
// The device comes back fully configured or not at all. The system runner is
// used unless one is given; `runner` must outlive the device.
Result<std::unique_ptr<tunDevice>> openTUN(std::string_view address, int mtu);
Result<std::unique_ptr<tunDevice>> openTUN(std::string_view address, int mtu, CommandRunner& runner);

}  // namespace korvane
