#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <expected>

#include "net/linux/closable_fd.h"
#include "net/linux/sockaddr.h"
#include "net/linux/udp_read_ahead.h"
#include "net/udp_socket.h"

namespace korvane {
namespace {

using linuxnet::ClosableFd;
using linuxnet::readDatagram;
using linuxnet::udpReadAhead;

class LinuxUdpSocket final : public UdpSocket {
 public:
  ~LinuxUdpSocket() override { fd_.close(); }

  Result<void> init(int fd, UdpAddress local) {
    local_ = local;
    return ClosableFd::adopt(fd_, fd);
  }

  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) override {
    return sendImpl(data, to, nullptr);
  }

  Result<size_t> sendFrom(std::span<const uint8_t> data, const UdpAddress& to,
                          const std::array<uint8_t, 4>& localIp) override {
    const bool chosen = localIp != std::array<uint8_t, 4>{};
    return sendImpl(data, &to, chosen ? &localIp : nullptr);
  }

  Result<size_t> sendSegments(std::span<const uint8_t> data, size_t segmentSize, const UdpAddress* to) override {
    return sendSegmentsImpl(data, segmentSize, to, nullptr);
  }

  Result<size_t> sendSegmentsFrom(std::span<const uint8_t> data, size_t segmentSize, const UdpAddress& to,
                                  const std::array<uint8_t, 4>& localIp) override {
    const bool chosen = localIp != std::array<uint8_t, 4>{};
    return sendSegmentsImpl(data, segmentSize, &to, chosen ? &localIp : nullptr);
  }

  Result<size_t> receive(std::span<uint8_t> buffer, UdpAddress* from, SteadyTime deadline) override {
    return receiveImpl(buffer, from, nullptr, deadline);
  }

  Result<size_t> receiveTo(std::span<uint8_t> buffer, UdpAddress* from, std::array<uint8_t, 4>* localIp,
                           SteadyTime deadline) override {
    return receiveImpl(buffer, from, localIp, deadline);
  }

  void close() override { fd_.close(); }
  bool isClosed() const override { return fd_.isClosed(); }
  UdpAddress localAddress() const override { return local_; }

  Result<void> withHandle(const std::function<Result<void>(NativeSocket)>& fn) override {
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    return fn(use->fd());
  }

 private:
  // One sendmsg with UDP_SEGMENT: the kernel cuts the datagrams after routing
  // the whole once. A kernel or route that refuses it (no segmentation
  // offload) is asked no more, and this send and every later one go one by one.
  Result<size_t> sendSegmentsImpl(std::span<const uint8_t> data, size_t segmentSize, const UdpAddress* to,
                                  const std::array<uint8_t, 4>* localIp) {
    auto oneByOne = [&] {
      return sendEach(data, segmentSize, [&](std::span<const uint8_t> one) { return sendImpl(one, to, localIp); });
    };
    if (data.size() <= segmentSize || segmentSize == 0 || segmentSize > 0xffff ||
        noSegmentation_.load(std::memory_order_relaxed)) {
      return oneByOne();
    }
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    auto sent = sendMessage(use->fd(), data, to, localIp, static_cast<uint16_t>(segmentSize));
    if (sent) return *sent;
    const int err = sent.error();
    if (!fd_.isClosed() && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
      noSegmentation_.store(true, std::memory_order_relaxed);
      return oneByOne();
    }
    return sendFailure(to, err);
  }

  // `localIp`: the source address to send from (IP_PKTINFO), or nullptr.
  Result<size_t> sendImpl(std::span<const uint8_t> data, const UdpAddress* to, const std::array<uint8_t, 4>* localIp) {
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    auto sent = sendMessage(use->fd(), data, to, localIp, 0);
    if (sent) return *sent;
    return sendFailure(to, sent.error());
  }

  // One sendmsg of `data` to `to` (nullptr: the connected peer), from
  // `localIp` when given (IP_PKTINFO), cut by the kernel into datagrams of
  // `segmentSize` bytes unless that is 0 (UDP_SEGMENT). Never waits. Returns
  // the bytes sent, or the errno of the failure.
  static std::expected<size_t, int> sendMessage(int fd, std::span<const uint8_t> data, const UdpAddress* to,
                                                const std::array<uint8_t, 4>* localIp, uint16_t segmentSize) {
    sockaddr_in target{};
    if (to != nullptr) target = linuxnet::toSockaddr(*to);
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_name = to != nullptr ? &target : nullptr;
    msg.msg_namelen = to != nullptr ? sizeof target : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in_pktinfo))] = {};
    const size_t controlLength = (segmentSize != 0 ? CMSG_SPACE(sizeof(uint16_t)) : 0) +
                                 (localIp != nullptr ? CMSG_SPACE(sizeof(in_pktinfo)) : 0);
    if (controlLength > 0) {
      msg.msg_control = control;
      msg.msg_controllen = controlLength;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (segmentSize != 0) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);
        c = CMSG_NXTHDR(&msg, c);
      }
      if (localIp != nullptr) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, localIp->data(), 4);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
      }
    }
    while (true) {
      ssize_t sent = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) return static_cast<size_t>(sent);
      if (errno != EINTR) return std::unexpected(errno);
    }
  }

  std::unexpected<Error> sendFailure(const UdpAddress* to, int err) const {
    // The send buffer is full: drop the datagram rather than wait, so that
    // no sender (the handshake's timed attempt, a reader answering a ping,
    // a relay sending to one client) is held up by one slow link.
    if (err == EAGAIN || err == EWOULDBLOCK) return fail(socketBufferFullError());
    if (fd_.isClosed()) return fail(socketClosedError());
    return writeError(to, err);
  }

  // `localIp`: where to report the datagram's destination address (IP_PKTINFO,
  // enabled for sockets bound to 0.0.0.0), or nullptr.
  Result<size_t> receiveImpl(std::span<uint8_t> buffer, UdpAddress* from, std::array<uint8_t, 4>* localIp,
                             SteadyTime deadline) {
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    while (true) {
      readDatagram got;
      if (ahead_.take(buffer, got)) {
        if (fd_.isClosed()) return fail(socketClosedError());
        if (from != nullptr) *from = linuxnet::fromSockaddr(got.source);
        if (localIp != nullptr) *localIp = got.local;
        return got.size;
      }
      // Try first: under load datagrams are waiting, which saves the poll.
      const ssize_t filled = ahead_.fill(use->fd());
      if (filled > 0) continue;
      const int err = filled == 0 ? EAGAIN : errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        if (fd_.isClosed()) return fail(socketClosedError());
        return failf("read udp {}: {}", local_.toString(), ::strerror(err));
      }
      if (deadline <= steadyNow()) return fail(socketTimeoutError());
      auto ready = fd_.waitReady(*use, POLLIN, deadline);
      if (!ready) return fail(ready.error());
      if (*ready == 0) return fail(socketTimeoutError());
    }
  }

  std::unexpected<Error> writeError(const UdpAddress* to, int err) const {
    if (to != nullptr) return failf("write udp {}->{}: {}", local_.toString(), to->toString(), ::strerror(err));
    return failf("write udp {}: {}", local_.toString(), ::strerror(err));
  }

  ClosableFd fd_;
  udpReadAhead ahead_;
  UdpAddress local_;  // set once before the socket is shared
  std::atomic<bool> noSegmentation_{false};
};

void setBuffer(int fd, int option, int bytes) {
  // Ask for the size; as root, also force it past the system's cap. Either may
  // be refused, which only leaves a smaller buffer.
  ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  int forceOption = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
  ::setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes);
}

}  // namespace

Result<std::unique_ptr<UdpSocket>> openUdpSocket(const UdpSocketOptions& options) {
  auto listenError = [&](std::string_view reason) {
    return failf("listen udp {}: {}", options.local.toString(), reason);
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return listenError(::strerror(errno));
  auto closeOnError = [fd]() { ::close(fd); };

  if (options.bufferBytes > 0) {
    setBuffer(fd, SO_RCVBUF, options.bufferBytes);
    setBuffer(fd, SO_SNDBUF, options.bufferBytes);
  }
  if (options.ifIndex > 0) {
    if (auto pinned = pinLinkFD(fd, options.ifIndex); !pinned) {
      closeOnError();
      return listenError(pinned.error().text());
    }
  }
  if (options.local.ip == std::array<uint8_t, 4>{} && !options.remote) {
    // Bound to every address: learn each datagram's destination, so replies
    // can leave from it (receiveTo/sendFrom).
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  sockaddr_in local = linuxnet::toSockaddr(options.local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    closeOnError();
    return listenError(::strerror(err));
  }
  if (options.remote) {
    sockaddr_in remote = linuxnet::toSockaddr(*options.remote);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
      int err = errno;
      closeOnError();
      return failf("dial udp {}: {}", options.remote->toString(), ::strerror(err));
    }
  }
  sockaddr_in bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    int err = errno;
    closeOnError();
    return listenError(::strerror(err));
  }
  auto socket = std::make_unique<LinuxUdpSocket>();
  if (auto adopted = socket->init(fd, linuxnet::fromSockaddr(bound)); !adopted) {
    return listenError(adopted.error().text());
  }
  return std::unique_ptr<UdpSocket>(std::move(socket));
}

}  // namespace korvane
