/*
 * Subnet text is checked once by parseTunSubnet, and the resulting value then decides for each
 * packet which slot it goes to. Addresses are plain 32-bit numbers in both steps, so membership is
 * one mask and one comparison. slotForPacket relies on the network having no host bits set, which
 * the parser ensures.
 */
#include "relay/tun_route.h"

#include <charconv>

#include <fmt/format.h>

#include "common/byte_order.h"

namespace korvane {
namespace {

constexpr uint32_t kClientNetwork = (10u << 24) | (77u << 16);  // 10.77.0.0

// Zero bits is a separate case because shifting a 32-bit value by 32 is undefined. For 24 the
// result is 0xffffff00.
uint32_t maskOf(int bits) { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }

std::string dotted(uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff, address & 0xff);
}

std::optional<uint32_t> parseDotted(std::string_view text) {
  uint32_t out = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    size_t used = static_cast<size_t>(end - text.data());
    if (ec != std::errc() || used == 0 || used > 3 || value > 255) return std::nullopt;
    // Refuses leading zeros, which some parsers read as octal: "0" passes, "010" does not.
    if (used > 1 && text.front() == '0') return std::nullopt;
    out = (out << 8) | value;
    text.remove_prefix(used);
  }
  if (!text.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool tunSubnet::contains(uint32_t address) const { return (address & maskOf(bits)) == network; }

std::string tunSubnet::relayAddress() const { return dotted(network + 1); }

std::string tunSubnet::relayAddressWithPrefix() const { return fmt::format("{}/{}", relayAddress(), bits); }

Result<tunSubnet> parseTunSubnet(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return failf("tun subnet {:?}: expected a.b.c.d/bits", std::string(text));
  auto address = parseDotted(text.substr(0, slash));
  auto bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The end check refuses trailing text such as "24x", which from_chars alone would accept as 24.
  if (!address || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 8 || bits > 30) {
    return failf("tun subnet {:?}: expected a.b.c.d/bits with 8 <= bits <= 30", std::string(text));
  }
  tunSubnet subnet{*address, bits};
  if ((*address & ~maskOf(bits)) != 0) {
    return failf("tun subnet {:?}: host bits set (did you mean {}/{}?)", std::string(text),
                 dotted(*address & maskOf(bits)), bits);
  }
  if (!subnet.contains(kClientNetwork | 1) || !subnet.contains(kClientNetwork | 254)) {
    return failf("tun subnet {:?} does not hold the clients' addresses 10.77.0.<slot>", std::string(text));
  }
  return subnet;
}

std::optional<uint8_t> slotForPacket(std::span<const uint8_t> packet, const tunSubnet& subnet) {
  // The destination occupies bytes 16 to 19, so the length must be checked before it is read.
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  const uint32_t destination = getU32(packet.data() + 16);
  if (!subnet.contains(destination) || (destination & 0xffffff00u) != kClientNetwork) return std::nullopt;
  const uint32_t slot = destination & 0xff;
  if (slot < 2 || slot > 254) return std::nullopt;
  return static_cast<uint8_t>(slot);
}

}  // namespace korvane
