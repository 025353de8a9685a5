/*
 * Cuts buffers into datagrams for sockets without a batch send of their own, turns IPv4 endpoints
 * into text and back, and holds the sentinel errors of socket calls. Text with a port is split at
 * its last colon, and the part before it goes through the strict dotted address reader.
 */
#include "common/datagram_socket.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace korvane {

Result<size_t> DatagramSocket::sendEach(std::span<const uint8_t> data, size_t segmentSize,
                                        const std::function<Result<size_t>(std::span<const uint8_t>)>& sendOne) {
  size_t sent = 0;
  // A segmentSize of 0 sends nothing and returns 0, since the loop could not advance. 2500 bytes
  // at 1200 go out as 1200, 1200 and 100.
  for (size_t at = 0; at < data.size() && segmentSize > 0; at += segmentSize) {
    auto one = sendOne(data.subspan(at, std::min(segmentSize, data.size() - at)));
    // The refusal replaces the count, so bytes already sent are not reported.
    if (!one) return one;
    sent += *one;
  }
  return sent;
}

std::string UdpAddress::toString() const {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::optional<UdpAddress> UdpAddress::fromIp(std::string_view text, uint16_t port) {
  UdpAddress out;
  out.port = port;
  size_t part = 0;
  while (part < 4) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    size_t used = static_cast<size_t>(ptr - text.data());
    // Digits only, 1..3 of them, no leading zeros beyond a single "0".
    if (ec != std::errc() || used == 0 || used > 3 || value > 255 || (used > 1 && text[0] == '0')) {
      return std::nullopt;
    }
    out.ip[part++] = static_cast<uint8_t>(value);
    text.remove_prefix(used);
    if (part < 4) {
      if (text.empty() || text[0] != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  // Four parts must use up the text: "1.2.3.4.5" leaves ".5" and is refused.
  if (!text.empty()) return std::nullopt;
  return out;
}

std::optional<UdpAddress> UdpAddress::parse(std::string_view hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view portText = hostPort.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x".
  if (ec != std::errc() || ptr != portText.data() + portText.size() || portText.empty() || port > 65535) {
    return std::nullopt;
  }
  return fromIp(hostPort.substr(0, colon), static_cast<uint16_t>(port));
}

const Error& socketClosedError() {
  // One shared instance, because Error::is compares identity and not text.
  static const Error error("use of closed network connection");
  return error;
}

const Error& socketTimeoutError() {
  static const Error error("i/o timeout");
  return error;
}

const Error& socketBufferFullError() {
  static const Error error("send buffer full: datagram dropped");
  return error;
}

}  // namespace korvane
