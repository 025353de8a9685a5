#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <cctype>

#include "common/clock.h"
#include "common/strings.h"
#include "net/pin.h"
#include "net/udp_socket.h"
#include "proxy/tcp_dialer.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace korvane {

namespace {

// The system's text for an errno, lower-cased first letter as network errors read.
std::string errnoText(int code) {
  std::string text = ::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error stepError(const dialSpec& request, const char* step, int code) {
  const std::string format = "dial tcp " + request.target + ": " + step + ": %w";
  if (code == EINVAL) return Error::wrap(format, errSocketInvalidArgument());
  return Error::wrap(format, Error(errnoText(code)));
}

sockaddr_in toSockaddr(const ipv4Address& ip, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::memcpy(&out.sin_addr.s_addr, ip.data(), 4);
  return out;
}

class linuxTcpDialer : public TcpDialer {
 public:
  std::expected<dialedSocket, dialFault> dial(const dialSpec& request) override {
    socketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(dialFault{stepError(request, "socket", errno)});
    if (request.ifIndex > 0) {
      if (auto pinned = pinLinkFD(fd.get(), request.ifIndex); !pinned) {
        return std::unexpected(dialFault{pinned.error(), true});
      }
    }
    if (request.source) {
      // Without this the kernel picks the source port at bind time, from the
      // range shared with every other bound socket, and many parallel dials
      // run out of ports; with it the port is chosen at connect, per target.
      int one = 1;
      (void)::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local = toSockaddr(*request.source, 0);
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return std::unexpected(dialFault{stepError(request, "bind", errno)});
      }
    }
    sockaddr_in remote = toSockaddr(request.ip, request.port);
    // Some kernels accept the pin of an interface that no longer exists and
    // refuse the connect with ENODEV instead: that, too, is a rejected pin.
    auto connectFault = [&](int code) {
      return dialFault{stepError(request, "connect", code), code == ENODEV && request.ifIndex > 0};
    };
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      if (errno != EINPROGRESS) return std::unexpected(connectFault(errno));
      const SteadyTime deadline = steadyNow() + request.timeout;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow());
        if (left.count() <= 0) return std::unexpected(dialFault{Error("dial tcp " + request.target + ": i/o timeout")});
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(dialFault{stepError(request, "poll", errno)});
        if (ready == 0) continue;
        int soError = 0;
        socklen_t length = sizeof soError;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &length);
        if (soError != 0) return std::unexpected(connectFault(soError));
        break;
      }
    }
    dialedSocket out;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      ::memcpy(out.localIP.data(), &local.sin_addr.s_addr, 4);
    }
    out.fd = std::move(fd);
    return out;
  }

  Result<ipv4Address> resolve(std::string_view host) override { return resolveIPv4(host); }
};

}  // namespace

TcpDialer& systemTcpDialer() {
  static linuxTcpDialer dialer;
  return dialer;
}

}  // namespace korvane
