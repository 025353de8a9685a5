/*
 * Keeps one link's socket behind a small mutex and turns address text into bytes. Senders and
 * receivers take their own shared reference through conn() and then work without the lock, so
 * closeConn() can take the socket away while they are inside it. The hasConn_ flag mirrors whether
 * conn_ is set, which lets alive() answer without the mutex. Address text is tried as plain IPv4
 * first, then as IPv6, of which only the IPv4-mapped form yields an address.
 */
#include "bond/path_state.h"

#include <algorithm>
#include <charconv>

namespace korvane {

std::shared_ptr<DatagramSocket> pathState::conn() const {
  std::lock_guard lock(connMu_);
  return conn_;
}

void pathState::setConn(std::shared_ptr<DatagramSocket> socket) {
  std::lock_guard lock(connMu_);
  conn_ = std::move(socket);
  // Stored while connMu_ is still held, so racing calls cannot leave the flag disagreeing with
  // conn_.
  hasConn_.store(conn_ != nullptr, std::memory_order_release);
}

bool pathState::closeConn() {
  std::shared_ptr<DatagramSocket> socket;
  {
    std::lock_guard lock(connMu_);
    // The swap empties conn_ in one locked step: of several concurrent callers, one gets the
    // socket to close and the others return false.
    socket.swap(conn_);
    hasConn_.store(false, std::memory_order_release);
  }
  if (!socket) return false;
  // Outside the lock: close may wait for nothing, but it must not hold up
  // readers that only want to learn that the socket is gone.
  socket->close();
  return true;
}

bool pathState::alive(int64_t nowUnixNanos) const {
  if (!started.load() || !hasConn_.load(std::memory_order_acquire)) return false;
  const int64_t last = lastPong.load();
  // Exactly 15 s of silence already counts as dead. A lastPong slightly ahead of the caller's time
  // gives a negative difference and counts as alive.
  return last != 0 && nowUnixNanos - last < kAliveWindowNanos;
}

Result<size_t> pathState::sendDatagram(std::span<const uint8_t> data) const {
  // This reference keeps the socket object in existence until send returns, even if closeConn()
  // runs meanwhile.
  auto socket = conn();
  if (!socket) return fail(socketClosedError());
  return socket->send(data, remote ? &*remote : nullptr);
}

Result<receivedDatagram> pathState::recvDatagram(std::span<uint8_t> buffer,
                                                 SteadyTime deadline) const {
  auto socket = conn();
  if (!socket) return fail(socketClosedError());
  receivedDatagram out;
  if (remote) {
    UdpAddress from;
    auto n = socket->receive(buffer, &from, deadline);
    if (!n) return std::unexpected(n.error());
    out.size = *n;
    out.from = from;
  } else {
    auto n = socket->receive(buffer, nullptr, deadline);
    if (!n) return std::unexpected(n.error());
    out.size = *n;
  }
  return out;
}

namespace {

using Ipv6Bytes = std::array<uint8_t, 16>;

// Parses one side of an IPv6 text (no "::" inside) into 16-bit groups at
// out[at..]; the last group may be a dotted IPv4 address when `allowV4Tail`.
// Returns the number of bytes written, or -1.
int parseGroups(std::string_view text, uint8_t* out, size_t room, bool allowV4Tail) {
  // An empty side is valid because "::" may open or close the text, as in "::1".
  if (text.empty()) return 0;
  size_t written = 0;
  while (true) {
    size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && allowV4Tail && group.find('.') != std::string_view::npos) {
      auto v4 = UdpAddress::fromIp(group, 0);
      if (!v4 || written + 4 > room) return -1;
      for (uint8_t b : v4->ip) out[written++] = b;
      return static_cast<int>(written);
    }
    // At most four hex digits keep the value within 16 bits, so the two byte casts below lose
    // nothing.
    if (group.empty() || group.size() > 4 || written + 2 > room) return -1;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    // from_chars stops at the first character that is no hex digit, so "12g4" would pass as 0x12
    // without the end check.
    if (ec != std::errc() || ptr != group.data() + group.size()) return -1;
    out[written++] = static_cast<uint8_t>(value >> 8);
    out[written++] = static_cast<uint8_t>(value);
    if (last) return static_cast<int>(written);
    text.remove_prefix(colon + 1);
    if (text.empty()) return -1;  // a trailing single ':'
  }
}

std::optional<Ipv6Bytes> parseIPv6(std::string_view text) {
  Ipv6Bytes out{};
  size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (parseGroups(text, out.data(), out.size(), true) != 16) return std::nullopt;
    return out;
  }
  std::string_view left = text.substr(0, gap);
  std::string_view right = text.substr(gap + 2);
  if (right.find("::") != std::string_view::npos) return std::nullopt;
  Ipv6Bytes leftBytes{}, rightBytes{};
  // No dotted tail on the left: an embedded IPv4 address can only be the last four bytes.
  int l = parseGroups(left, leftBytes.data(), 16, false);
  int r = parseGroups(right, rightBytes.data(), 16, true);
  // "::" must stand for at least one group of zeros.
  if (l < 0 || r < 0 || l + r > 14) return std::nullopt;
  std::copy_n(leftBytes.begin(), l, out.begin());
  std::copy_n(rightBytes.begin(), r, out.end() - r);
  return out;
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view text) {
  if (auto v4 = UdpAddress::fromIp(text, 0)) return v4->ip;
  auto v6 = parseIPv6(text);
  if (!v6) return std::array<uint8_t, 4>{};
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), v6->begin())) {
    return std::nullopt;
  }
  return std::array<uint8_t, 4>{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
}

}  // namespace korvane
