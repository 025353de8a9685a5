/*
 * Decodes a client's SOCKS greeting and request from the bytes received so far and builds the
 * reply. Nothing is kept between calls: while bytes are missing the parsers return nullopt, and
 * the caller tries again from the same start with more. A request is either refused after its
 * 4-byte head or turned into a dial target through joinHostPort.
 */
#include "proxy/socks_request.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace korvane {

namespace {

std::string ipv4Text(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The standard text form; an IPv4-mapped address prints as dotted decimal.
std::string ipv6Text(const uint8_t* b) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) return ipv4Text(b + 12);
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr address;
  std::memcpy(&address, b, 16);
  ::inet_ntop(AF_INET6, &address, text, sizeof text);
  return text;
}

}  // namespace

std::optional<size_t> socksGreetingLength(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  // The cast keeps a count above 127 from going negative where char is signed. For bytes 5, 2, 0,
  // 1 the length is 2 + 2 = 4.
  const size_t length = 2 + static_cast<uint8_t>(bytes[1]);
  if (bytes.size() < length) return std::nullopt;
  return length;
}

std::optional<socksRequest> parseSocksRequest(std::string_view bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  socksRequest out;
  if (b[1] != 1) {
    out.consumed = 4;
    out.code = kSocksCommandNotSupported;
    return out;
  }
  size_t addressLength = 0;
  size_t addressStart = 4;
  switch (b[3]) {
    case 1: addressLength = 4; break;
    case 4: addressLength = 16; break;
    case 3:
      if (bytes.size() < 5) return std::nullopt;
      // A name brings its own length byte, so it starts one byte later than an IP address. With 11
      // characters the port sits at 5 + 11 = 16 and the request takes 18 bytes.
      addressLength = b[4];
      addressStart = 5;
      break;
    default:
      out.consumed = 4;
      out.code = kSocksAddressTypeNotSupported;
      return out;
  }
  const size_t portStart = addressStart + addressLength;
  if (bytes.size() < portStart + 2) return std::nullopt;
  std::string host;
  if (b[3] == 1) {
    host = ipv4Text(b + addressStart);
  } else if (b[3] == 4) {
    host = ipv6Text(b + addressStart);
  } else {
    host.assign(bytes.substr(addressStart, addressLength));
  }
  // Network byte order: 0x01, 0xBB gives 443.
  const uint16_t port = static_cast<uint16_t>((b[portStart] << 8) | b[portStart + 1]);
  out.consumed = portStart + 2;
  out.target = joinHostPort(host, port);
  return out;
}

std::array<uint8_t, 10> socksReply(uint8_t code) { return {5, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace korvane
