// Tun mode: the relay forwards its clients' IPv4 traffic through a TUN device
// of its own ("korvane0" by default) that carries the relay's address in the
// tunnel subnet (10.77.0.1/24 by default). The kernel routes what the clients
// send; whatever the kernel routes into the device for 10.77.0.<slot> goes
// back to the client of that slot. NAT and forwarding to the internet are the
// operator's (sysctl and a masquerade rule); the relay changes no firewall and
// adds no route beyond the subnet's own, which the address brings.
//
// Client packets go through a segmentCoalescer (net/tun_coalescer.h): runs of
// one TCP flow's segments reach the device as one large packet, written when
// the run ends or on flush().
//
// Thread-safety: fromClient and flush may be called from several tasks at
// once (a mutex orders the writes); the reader task is the only reader. stop() may run while either is in progress: the descriptor is a
// ClosableFd, so no call touches a released descriptor, and the kernel removes
// the device when the descriptor is released.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/signal.h"
#include "common/task.h"
#include "net/command_runner.h"
#include "net/linux/closable_fd.h"
#include "net/tun_coalescer.h"
#include "relay/packet_plane.h"
#include "relay/tun_route.h"

namespace korvane {

// Room for any packet the clients' MTU (at most 1472) lets through, with
// margin for a peer on the host side that sends a little more.
inline constexpr int kRelayTunMTU = 1500;

struct tunPlaneCounters {
  uint64_t toDevice = 0;      // client packets written to the device
  uint64_t writeErrors = 0;   // writes the device refused (a joined run is one write)
  uint64_t fromDevice = 0;    // packets read from the device
  uint64_t toClients = 0;     // of those, handed to a client
  uint64_t notForClient = 0;  // dropped: not IPv4 or not for 10.77.0.<slot>
  uint64_t noSession = 0;     // dropped: no session or no link for the slot
};

class tunPlane final : public packetPlane {
 public:
  // `runner` (the system's unless given) must outlive the plane.
  tunPlane(std::string deviceName, std::string subnet);
  tunPlane(std::string deviceName, std::string subnet, CommandRunner& runner);
  ~tunPlane() override { stop(); }

  std::string_view name() const override { return "tun"; }
  // Creates the device, gives it the relay's address in the subnet, its MTU
  // and brings it up, then starts the reader task "relay-tun-read". On any
  // failure nothing is left behind.
  Result<void> start(clientPort& port) override;
  void fromClient(uint8_t slot, packetFrame& frame) override;
  void flush() override;
  void stop() override;

  tunPlaneCounters counters() const;
  const std::string& deviceName() const { return deviceName_; }

 private:
  void readLoop();
  // `more`: packets of the same device read follow.
  void toClient(std::span<uint8_t> buffer, size_t length, bool more);
  void writeToDevice(std::span<const uint8_t> header, std::span<const uint8_t> packet);

  const std::string deviceName_;
  const std::string subnetText_;
  CommandRunner& runner_;
  tunSubnet subnet_;
  std::atomic<clientPort*> port_{nullptr};
  linuxnet::ClosableFd fd_;
  TaskHandle reader_;
  std::mutex writeMu_;
  segmentCoalescer coalescer_;  // guarded by writeMu_
  const segmentCoalescer::sink writeFrame_ = [this](std::span<const uint8_t> header,
                                                    std::span<const uint8_t> packet) {
    writeToDevice(header, packet);
  };
  std::atomic<bool> started_{false};

  std::atomic<uint64_t> toDevice_{0};
  std::atomic<uint64_t> writeErrors_{0};
  std::atomic<uint64_t> fromDevice_{0};
  std::atomic<uint64_t> toClients_{0};
  std::atomic<uint64_t> notForClient_{0};
  std::atomic<uint64_t> noSession_{0};
};

}  // namespace korvane
