#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/linux/closable_fd.h"
#include "net/linux/sockaddr.h"
#include "net/udp_socket.h"

namespace korvane {
namespace {

using linuxnet::ClosableFd;

class LinuxUdpSocket final : public UdpSocket {
 public:
  ~LinuxUdpSocket() override { fd_.close(); }

  Result<void> init(int fd, UdpAddress local) {
    local_ = local;
    return ClosableFd::adopt(fd_, fd);
  }

  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) override {
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    sockaddr_in target{};
    const sockaddr* targetPtr = nullptr;
    socklen_t targetLen = 0;
    if (to != nullptr) {
      target = linuxnet::toSockaddr(*to);
      targetPtr = reinterpret_cast<const sockaddr*>(&target);
      targetLen = sizeof target;
    }
    while (true) {
      ssize_t sent = ::sendto(use->fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, targetPtr, targetLen);
      if (sent >= 0) return static_cast<size_t>(sent);
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The send buffer is full: wait for room (or close), then try again.
        auto ready = fd_.waitReady(*use, POLLOUT, SteadyTime::max());
        if (!ready) return fail(ready.error());
        continue;
      }
      if (fd_.isClosed()) return fail(socketClosedError());
      return writeError(to, err);
    }
  }

  Result<size_t> receive(std::span<uint8_t> buffer, UdpAddress* from, SteadyTime deadline) override {
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    while (true) {
      sockaddr_in source{};
      socklen_t sourceLen = sizeof source;
      // Try first: under load a datagram is usually waiting, which saves the poll.
      ssize_t got = ::recvfrom(use->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&source), &sourceLen);
      if (got >= 0) {
        if (fd_.isClosed()) return fail(socketClosedError());
        if (from != nullptr) *from = linuxnet::fromSockaddr(source);
        return static_cast<size_t>(got);
      }
      int err = errno;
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

  void close() override { fd_.close(); }
  bool isClosed() const override { return fd_.isClosed(); }
  UdpAddress localAddress() const override { return local_; }

  Result<void> withHandle(const std::function<Result<void>(NativeSocket)>& fn) override {
    auto use = fd_.use();
    if (!use) return fail(socketClosedError());
    return fn(use->fd());
  }

 private:
  std::unexpected<Error> writeError(const UdpAddress* to, int err) const {
    if (to != nullptr) return failf("write udp {}->{}: {}", local_.toString(), to->toString(), ::strerror(err));
    return failf("write udp {}: {}", local_.toString(), ::strerror(err));
  }

  ClosableFd fd_;
  UdpAddress local_;  // set once before the socket is shared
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
