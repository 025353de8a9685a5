#include "relay/linux/tun_plane.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "net/ip_commands.h"
#include "net/net_values.h"
#include "net/tun_offload.h"
#include "relay/relay_log.h"

namespace korvane {
namespace {

// The largest IPv4 packet; the device never hands out more than its MTU, but
// one buffer of this size can never truncate whatever the MTU is set to.
constexpr size_t kMaxPacket = 65535;

std::string describeOpenError(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return fmt::format("cannot create the TUN device ({}): run korvane-relay as root or with CAP_NET_ADMIN",
                         ::strerror(err));
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return fmt::format("the tun driver is not available ({}): load it with modprobe tun", ::strerror(err));
    default:
      return fmt::format("cannot create the TUN device ({})", ::strerror(err));
  }
}

// Opens /dev/net/tun as the device `name`, with offloads (net/tun_offload.h):
// the host's stack may hand over large TCP packets, which the reader cuts, and
// takes the large packets the writer joins. EBUSY means another process holds
// a device of that name: the relay does not take it over or pick another.
Result<int> createDevice(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(describeOpenError(errno));
  ifreq request;
  ::memset(&request, 0, sizeof request);
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  ::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EBUSY) return failf("TUN device {} is in use by another process", name);
    return fail(describeOpenError(err));
  }
  // A kernel that refuses leaves whole, checksummed packets behind the header.
  [[maybe_unused]] int refused = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
  return fd;
}

Result<void> runAll(CommandRunner& runner, const std::vector<Result<Command>>& commands) {
  for (const auto& command : commands) {
    if (!command) return fail(command.error());
    if (auto ran = runner.run(command->program, command->args); !ran) return fail(ran.error());
  }
  return {};
}

}  // namespace

tunPlane::tunPlane(std::string deviceName, std::string subnet)
    : tunPlane(std::move(deviceName), std::move(subnet), systemCommandRunner()) {}

tunPlane::tunPlane(std::string deviceName, std::string subnet, CommandRunner& runner)
    : deviceName_(std::move(deviceName)), subnetText_(std::move(subnet)), runner_(runner) {}

Result<void> tunPlane::start(clientPort& port) {
  if (started_.exchange(true)) return fail("tun plane already started");
  if (!isInterfaceName(deviceName_)) return failf("invalid TUN device name {:?}", deviceName_);
  auto subnet = parseTunSubnet(subnetText_);
  if (!subnet) return fail(subnet.error());
  subnet_ = *subnet;

  auto fd = createDevice(deviceName_);
  if (!fd) return fail(fd.error());
  if (auto adopted = linuxnet::ClosableFd::adopt(fd_, *fd); !adopted) return fail(adopted.error());

  // The address brings the subnet's route with it; nothing else is routed.
  std::vector<Result<Command>> setup;
  setup.push_back(Command{"ip", {"address", "replace", subnet_.relayAddressWithPrefix(), "dev", deviceName_}});
  setup.push_back(ipcmd::setMTU(deviceName_, kRelayTunMTU));
  setup.push_back(ipcmd::linkUp(deviceName_));
  if (auto configured = runAll(runner_, setup); !configured) {
    fd_.close();  // releasing the descriptor deletes the device
    return wrapFail("configure TUN device " + deviceName_ + ": %w", configured.error());
  }

  port_.store(&port);
  reader_ = safeGo("relay-tun-read", [this] { readLoop(); });
  relayLogf("tun mode: device {} with {}, MTU {}", deviceName_, subnet_.relayAddressWithPrefix(), kRelayTunMTU);
  return {};
}

void tunPlane::fromClient(uint8_t, packetFrame& frame) {
  if (fd_.isClosed()) return;
  std::lock_guard lock(writeMu_);
  coalescer_.add(frame.packet(), writeFrame_);
  toDevice_.fetch_add(1, std::memory_order_relaxed);
}

void tunPlane::flush() {
  std::lock_guard lock(writeMu_);
  coalescer_.flush(writeFrame_);
}

void tunPlane::writeToDevice(std::span<const uint8_t> header, std::span<const uint8_t> packet) {
  auto use = fd_.use();
  if (!use) return;
  iovec parts[2] = {{const_cast<uint8_t*>(header.data()), header.size()},
                    {const_cast<uint8_t*>(packet.data()), packet.size()}};
  while (true) {
    if (::writev(use->fd(), parts, 2) >= 0) return;
    if (errno == EINTR) continue;
    // A full queue or a packet the kernel refuses: the packet is lost, as on
    // any congested link; the sender's transport recovers.
    writeErrors_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
}

void tunPlane::readLoop() {
  // A device frame (header and packet, up to 64 KiB of TCP) is read whole and
  // cut into packets. Each is copied into the one frame buffer of the task,
  // where the datagram headers fit in front and the tag behind, and sealed in
  // place.
  std::vector<uint8_t> buffer(kFrameHeadroom + kMaxPacket + kFrameTailroom);
  std::span<uint8_t> into(buffer.data() + kFrameHeadroom, kMaxPacket);
  std::vector<uint8_t> raw(kOffloadFrameMax);
  offloadSplitter splitter;
  uint64_t errors = 0;
  while (true) {
    auto use = fd_.use();
    if (!use) return;
    ssize_t got = ::read(use->fd(), raw.data(), raw.size());
    if (got < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto ready = fd_.waitReady(*use, POLLIN, SteadyTime::max());
        if (!ready) return;  // closed
        continue;
      }
      if (fd_.isClosed()) return;
      // Report the first error and then every 1000th, and do not spin.
      if (errors++ % 1000 == 0) relayLogf("read {}: {}", deviceName_, ::strerror(err));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (!splitter.start(std::span<const uint8_t>(raw.data(), static_cast<size_t>(got)))) {
      fromDevice_.fetch_add(1, std::memory_order_relaxed);
      notForClient_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    while (const size_t length = splitter.next(into)) toClient(buffer, length, splitter.remaining() > 0);
  }
}

void tunPlane::toClient(std::span<uint8_t> buffer, size_t length, bool more) {
  fromDevice_.fetch_add(1, std::memory_order_relaxed);
  packetFrame frame{buffer, length};
  auto slot = slotForPacket(frame.packet(), subnet_);
  if (!slot) {
    notForClient_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  clientPort* port = port_.load();
  if (port != nullptr && port->sendToClient(*slot, frame, more)) {
    toClients_.fetch_add(1, std::memory_order_relaxed);
  } else {
    noSession_.fetch_add(1, std::memory_order_relaxed);
  }
}

void tunPlane::stop() {
  fd_.close();  // wakes the reader; the last use releases the device
  reader_.wait();
  if (port_.exchange(nullptr) == nullptr) return;
  const tunPlaneCounters c = counters();
  relayLogf("tun mode: device {} removed; to device {} (refused {}), from device {}: to clients {}, "
            "not for a client {}, no session {}",
            deviceName_, c.toDevice, c.writeErrors, c.fromDevice, c.toClients, c.notForClient, c.noSession);
}

tunPlaneCounters tunPlane::counters() const {
  return {toDevice_.load(std::memory_order_relaxed),  writeErrors_.load(std::memory_order_relaxed),
          fromDevice_.load(std::memory_order_relaxed), toClients_.load(std::memory_order_relaxed),
          notForClient_.load(std::memory_order_relaxed), noSession_.load(std::memory_order_relaxed)};
}

}  // namespace korvane
