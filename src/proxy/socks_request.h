// The SOCKS5 subset the local proxy speaks: no authentication, CONNECT only.
// Pure functions over the bytes received so far; the connection task feeds
// them its buffer and learns whether more bytes are needed, how many bytes the
// message took, and what to answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

inline constexpr uint8_t kSocksVersion = 5;

// Reply codes the proxy sends.
inline constexpr uint8_t kSocksSucceeded = 0;
inline constexpr uint8_t kSocksConnectionRefused = 5;
inline constexpr uint8_t kSocksCommandNotSupported = 7;
inline constexpr uint8_t kSocksAddressTypeNotSupported = 8;

// The method choice, sent whatever methods the client offered: version 5,
// method 0 (no authentication).
inline constexpr std::array<uint8_t, 2> kSocksMethodChoice{5, 0};

// Length of the greeting (version, method count, methods) at the start of
// `bytes`, or nullopt while it is incomplete.
std::optional<size_t> socksGreetingLength(std::string_view bytes);

struct socksRequest {
  size_t consumed = 0;  // bytes of `bytes` the request took
  // kSocksSucceeded when `target` holds the destination to dial; otherwise
  // the failure code to answer with (7 or 8), `target` empty.
  uint8_t code = kSocksSucceeded;
  std::string target;  // "host:port", "[v6]:port" for an IPv6 host
};

// Parses the request that follows the greeting, or nullopt while it is
// incomplete. A command other than CONNECT or an unknown address type is
// decided after the 4-byte head, without waiting for an address.
std::optional<socksRequest> parseSocksRequest(std::string_view bytes);

// The 10-byte reply: 5, code, 0, 1, bound address 0.0.0.0 and port 0.
std::array<uint8_t, 10> socksReply(uint8_t code);

// "host:port", with the host in square brackets when it contains a colon.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace korvane
