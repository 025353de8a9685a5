// The tunnel device over /dev/net/tun. The descriptor is non-blocking and
// every Read and Write holds a use of it (ClosableFd), so Close can run while
// the reader waits: it wakes the reader and the last user releases the
// descriptor, which also makes the kernel delete the adapter.
//
// The device is opened with offloads (a header before every packet, large TCP
// packets and partial checksums on the way out of the PC): the PC's stack then
// hands over up to 64 KiB per read, which the reader cuts into MTU-sized
// packets itself (net/tun_offload.h). On the way in, runs of one TCP flow's
// segments are joined into one large packet (net/tun_coalescer.h).
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/command_runner.h"
#include "net/linux/closable_fd.h"
#include "net/linux/tun_frame_writer.h"
#include "net/tun.h"
#include "net/tun_coalescer.h"
#include "net/tun_offload.h"
#include "net/tun_setup.h"

namespace korvane {
namespace {

constexpr auto kReadWait = std::chrono::seconds(1);

const Error& tunClosedError() {
  static const Error error("file already closed");
  return error;
}

class LinuxTun final : public tunDevice {
 public:
  LinuxTun(std::string name, int mtu, CommandRunner& runner) : name_(std::move(name)), mtu_(mtu), runner_(runner) {}
  ~LinuxTun() override { [[maybe_unused]] auto closed = Close(); }

  Result<void> adopt(int fd) { return linuxnet::ClosableFd::adopt(fd_, fd); }

  Result<void> Close() override {
    // Routes first, while the adapter still exists; closing the descriptor
    // deletes the adapter. Only once: the commands name the adapter, and a
    // later Close (or the destructor) would act on a newer adapter that took
    // the same name.
    std::lock_guard lock(lifeMu_);
    if (closed_) return {};
    closed_ = true;
    removeTunnelRoutes(runner_, name_);
    writer_.stop();
    fd_.close();
    return {};
  }

  // One reader at a time (the interface's rule), so the frame and the
  // splitter need no lock.
  Result<size_t> Read(std::span<uint8_t> buffer) override {
    const SteadyTime deadline = steadyNow() + kReadWait;
    while (true) {
      if (const size_t n = splitter_.next(buffer); n > 0) return n;
      auto got = readFrame(frame_, deadline);
      if (!got || *got == 0) return got;
      // A frame that cannot be cut soundly (the driver never hands one over
      // with the offloads asked for) is dropped, as a card would drop it.
      [[maybe_unused]] bool started = splitter_.start(std::span<const uint8_t>(frame_.data(), *got));
    }
  }

  bool hasPendingPackets() const override { return splitter_.remaining() > 0; }

  Result<size_t> readFrame(std::span<uint8_t> buffer, SteadyTime deadline) {
    auto use = fd_.use();
    if (!use) return fail(tunClosedError());
    while (true) {
      ssize_t got = ::read(use->fd(), buffer.data(), buffer.size());
      if (got >= 0) return static_cast<size_t>(got);
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        if (fd_.isClosed()) return fail(tunClosedError());
        return failf("read {}: {}", name_, ::strerror(err));
      }
      auto ready = fd_.waitReady(*use, POLLIN, deadline);
      if (!ready) return fail(fd_.isClosed() ? tunClosedError() : ready.error());
      if (*ready == 0) return size_t{0};
    }
  }

  Result<void> SetMTU(int mtu) override {
    std::lock_guard lock(lifeMu_);
    // The name may belong to another adapter by now.
    if (closed_) return fail(tunClosedError());
    if (auto set = setTunnelMTU(runner_, name_, mtu); !set) return set;
    mtu_ = mtu;
    return {};
  }

  // Runs of one TCP flow's segments are joined (net/tun_coalescer.h) and
  // handed to the writer's task when the run ends or on flushWrites
  // (net/linux/tun_frame_writer.h). A frame the device refuses there is lost
  // like a packet on a congested link; this call fails only once the device
  // is closed.
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    if (fd_.isClosed()) return fail(tunClosedError());
    std::lock_guard lock(writeMu_);
    writeError_.reset();
    coalescer_.add(packet, writeFrame_);
    if (writeError_) return fail(*writeError_);
    return packet.size();
  }

  void flushWrites() override {
    std::lock_guard lock(writeMu_);
    coalescer_.flush(writeFrame_);
  }

  // One frame to the device, on the writer's task. A full send queue or any
  // other refusal drops the frame.
  void writeFrame(std::span<const uint8_t> frame) {
    auto use = fd_.use();
    if (!use) return;
    while (::write(use->fd(), frame.data(), frame.size()) < 0 && errno == EINTR) {
    }
  }

  std::string name() const override { return name_; }

 private:
  const std::string name_;
  std::mutex lifeMu_;
  bool closed_ = false;  // guarded by lifeMu_
  int mtu_;              // guarded by lifeMu_
  CommandRunner& runner_;
  linuxnet::ClosableFd fd_;
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(kOffloadFrameMax);  // the reader's
  offloadSplitter splitter_;                                             // the reader's
  std::mutex writeMu_;
  segmentCoalescer coalescer_;         // guarded by writeMu_
  std::optional<Error> writeError_;    // guarded by writeMu_
  // Declared after fd_: destroyed first, its task ends before the descriptor goes.
  linuxnet::tunFrameWriter writer_{[this](std::span<const uint8_t> frame) { writeFrame(frame); }};
  const segmentCoalescer::sink writeFrame_ = [this](std::span<const uint8_t> header,
                                                    std::span<const uint8_t> packet) {
    if (!writer_.push(header, packet)) writeError_ = tunClosedError();
  };
};

std::string describeTunError(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return fmt::format(
          "the system refused the virtual adapter ({}).\nRun korvane as root or give it the CAP_NET_ADMIN capability.",
          ::strerror(err));
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return fmt::format("the tun driver is not available ({}). Load the tun module (modprobe tun).", ::strerror(err));
    default:
      return fmt::format("cannot create the virtual adapter ({})", ::strerror(err));
  }
}

// Creates the adapter under the first free name. A name in use by another
// process (EBUSY) moves on to the next; a refusal of rights stops at once.
Result<std::pair<int, std::string>> createAdapter() {
  int lastError = 0;
  for (std::string_view name : kTunnelNames) {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(describeTunError(errno));
    ifreq request;
    ::memset(&request, 0, sizeof request);
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    ::memcpy(request.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &request) == 0) {
      // Large TCP packets need finished-later checksums too. A kernel that
      // refuses leaves whole, checksummed packets behind the same header.
      [[maybe_unused]] int refused = ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
      return std::pair{fd, std::string(name)};
    }
    lastError = errno;
    ::close(fd);
    if (lastError == EPERM || lastError == EACCES) break;
  }
  return fail(describeTunError(lastError));
}

}  // namespace

Result<std::unique_ptr<tunDevice>> openTUN(std::string_view address, int mtu) {
  return openTUN(address, mtu, systemCommandRunner());
}

Result<std::unique_ptr<tunDevice>> openTUN(std::string_view address, int mtu, CommandRunner& runner) {
  auto created = createAdapter();
  if (!created) return fail(created.error());
  auto device = std::make_unique<LinuxTun>(created->second, mtu, runner);
  if (auto adopted = device->adopt(created->first); !adopted) return fail(adopted.error());
  auto sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  if (auto assigned = assignTunnelAddress(runner, device->name(), address, sleep); !assigned) {
    [[maybe_unused]] auto closed = device->Close();
    return fail(assigned.error());
  }
  applyTunnelMTUAndRoutes(runner, device->name(), mtu);
  return std::unique_ptr<tunDevice>(std::move(device));
}

}  // namespace korvane
