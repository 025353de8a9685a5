// The link test's connect on Linux. A source address alone does not choose
// the way out here (only per-source routing rules would make it so, and most
// desktops have none), so the socket is also pinned to the link's interface:
// the stored index when that interface still carries the address, else the
// interface found from the address. When no interface carries the address or
// the pin is refused, the try is bound to the source address alone.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/task.h"
#include "dashboard/link_test.h"
#include "net/pin.h"

namespace korvane {

namespace {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The index of the interface that carries IPv4 address `address`, or 0.
int interfaceWithAddress(const in_addr& address) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int index = 0;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (in->sin_addr.s_addr != address.s_addr) continue;
    index = static_cast<int>(::if_nametoindex(entry->ifa_name));
    if (index > 0) break;
  }
  ::freeifaddrs(list);
  return index;
}

// The stored index while its interface still carries the address; else the
// interface that does now; 0 when none does.
int pinIndexFor(const in_addr& address, int64_t stored) {
  const int found = interfaceWithAddress(address);
  if (stored > 0 && found == stored) return static_cast<int>(stored);
  return found;
}

// The system resolver has no time limit of its own: it runs in a task of its
// own and the caller waits at most until `deadline`.
Result<in_addr> resolveIPv4(const std::string& host, SteadyTime deadline) {
  in_addr numeric{};
  if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1) return numeric;
  struct lookup {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int status = 0;
    in_addr address{};
  };
  auto shared = std::make_shared<lookup>();
  safeGo("link-test-resolve", [shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::lock_guard lock(shared->mu);
    shared->status = status;
    if (status == 0 && found != nullptr) {
      shared->address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    } else if (status == 0) {
      shared->status = EAI_NONAME;
    }
    if (found != nullptr) ::freeaddrinfo(found);
    shared->finished = true;
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mu);
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->finished; })) {
    return failf("lookup {}: i/o timeout", host);
  }
  if (shared->status != 0) return failf("lookup {}: {}", host, ::gai_strerror(shared->status));
  return shared->address;
}

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// One non-blocking connect from `local` to `remote`, pinned to `pinIndex`
// when it is above 0. `pinRefused` tells the caller that the pin itself
// failed, so that it may try without it.
Result<void> connectOnce(const sockaddr_in& local, const sockaddr_in& remote, int pinIndex, SteadyTime deadline,
                         bool& pinRefused) {
  pinRefused = false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failf("socket: {}", ::strerror(errno));
  fdCloser closer{fd};
  if (pinIndex > 0) {
    if (auto pinned = pinLinkFD(fd, pinIndex); !pinned) {
      pinRefused = true;
      return wrapFail("pin to interface: %w", pinned.error());
    }
  }
  const std::string route = fmt::format("dial tcp {}:0->{}:{}", dotted(local.sin_addr), dotted(remote.sin_addr),
                                        ntohs(remote.sin_port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return failf("{}: bind: {}", route, ::strerror(errno));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) return {};
  if (errno != EINPROGRESS) return failf("{}: connect: {}", route, ::strerror(errno));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steadyNow()).count();
    if (left <= 0) return failf("{}: i/o timeout", route);
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return failf("{}: poll: {}", route, ::strerror(errno));
    }
    if (ready == 0) continue;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return failf("{}: connect: {}", route, ::strerror(error));
    return {};
  }
}

class linuxLinkDialer final : public LinkDialer {
 public:
  Result<std::chrono::nanoseconds> connect(const std::string& localIP, int64_t ifIndex,
                                           const std::string& destination,
                                           std::chrono::nanoseconds limit) override {
    const SteadyTime start = steadyNow();
    const SteadyTime deadline = start + limit;
    const size_t colon = destination.rfind(':');
    if (colon == std::string::npos) return failf("dial tcp4 {}: missing port in address", destination);
    const std::string host = destination.substr(0, colon);
    const int port = std::atoi(destination.c_str() + colon + 1);
    if (host.starts_with("[")) {
      // Links carry IPv4 only.
      return failf("dial tcp4 {}: no suitable address found", destination);
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, localIP.c_str(), &local.sin_addr) != 1) {
      return fail("adapter has no usable IPv4 address");
    }
    auto address = resolveIPv4(host, deadline);
    if (!address) return wrapFail("dial tcp4 " + destination + ": %w", address.error());
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr = *address;

    bool pinRefused = false;
    const int pinIndex = pinIndexFor(local.sin_addr, ifIndex);
    auto connected = connectOnce(local, remote, pinIndex, deadline, pinRefused);
    if (!connected && pinRefused) connected = connectOnce(local, remote, 0, deadline, pinRefused);
    if (!connected) return fail(connected.error());
    return std::chrono::duration_cast<std::chrono::nanoseconds>(steadyNow() - start);
  }
};

}  // namespace

LinkDialer& systemLinkDialer() {
  static auto* dialer = new linuxLinkDialer();
  return *dialer;
}

}  // namespace korvane
