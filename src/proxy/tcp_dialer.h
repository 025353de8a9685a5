// One outbound TCP connection attempt from a chosen adapter: optionally
// pinned to an interface and bound to a source address. The dialling policy
// (which path, which fallback) lives in proxyMode::dialDirect; this is the
// system call side, replaced by a fake in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "proxy/socket_fd.h"

namespace korvane {

using ipv4Address = std::array<uint8_t, 4>;

struct dialSpec {
  std::string target;  // "host:port" as requested, for error texts
  ipv4Address ip{};
  uint16_t port = 0;
  std::optional<ipv4Address> source;  // bound with port 0 when set
  int ifIndex = 0;                    // pinned when above 0
  std::chrono::milliseconds timeout{12000};
};

struct dialFault {
  Error error;
  bool pinFailed = false;  // the interface pin itself was refused
};

struct dialedSocket {
  socketFd fd;  // connected, non-blocking
  ipv4Address localIP{};
};

// Thread-safe; each call blocks its caller until connected, refused or timed out.
class TcpDialer {
 public:
  virtual ~TcpDialer() = default;
  virtual std::expected<dialedSocket, dialFault> dial(const dialSpec& request) = 0;
  // The first IPv4 address of `host` (a literal or a name).
  virtual Result<ipv4Address> resolve(std::string_view host) = 0;
};

// The system's dialer; lives for the process.
TcpDialer& systemTcpDialer();

// The system's invalid-argument error ("invalid argument"); dial errors caused
// by EINVAL wrap it.
const Error& errSocketInvalidArgument();

// True when `error` is or wraps the system's invalid-argument error, or its
// text (lower-cased) contains "invalid argument".
bool isInvalidSocketArgument(const Error* error);

}  // namespace korvane
