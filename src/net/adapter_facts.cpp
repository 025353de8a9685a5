/*
 * Extracts default gateways from routing table text and puts link speeds and adapter descriptions
 * into words, using only its arguments. The description is more than display text: classify()
 * searches it for keywords, so its wording decides the adapter's kind.
 */
#include "net/adapter_facts.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/strings.h"

namespace korvane {
namespace {

// Accepts one to eight hex digits and nothing after them, so the value fits 32 bits.
bool parseHex32(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && ptr == text.data() + text.size();
}

constexpr uint32_t kRouteUp = 0x1;
constexpr uint32_t kRouteGateway = 0x2;

}  // namespace

std::map<std::string, std::string> defaultGateways(std::string_view procNetRoute) {
  std::map<std::string, std::string> gateways;
  std::map<std::string, long long> metrics;
  bool header = true;
  for (const auto& rawLine : splitString(procNetRoute, '\n')) {
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    for (auto& piece : splitString(trimSpace(rawLine), '\t')) {
      auto field = trimSpace(piece);
      if (!field.empty()) fields.emplace_back(field);
    }
    // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    if (fields.size() < 8) continue;
    uint32_t destination = 0, gateway = 0, flags = 0, mask = 0;
    long long metric = 0;
    if (!parseHex32(fields[1], destination) || !parseHex32(fields[2], gateway) || !parseHex32(fields[3], flags) ||
        !parseHex32(fields[7], mask) || !parseInt64(fields[6], metric)) {
      continue;
    }
    if (destination != 0 || mask != 0 || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    // The kernel prints the address as the host-order value of its network-order bytes.
    uint8_t bytes[4];
    // Copying the memory restores network order whatever the machine's byte order: on a
    // little-endian one, "01004D0A" gives the bytes 10, 77, 0, 1.
    std::memcpy(bytes, &gateway, 4);
    const std::string& iface = fields[0];
    auto known = metrics.find(iface);
    // With metrics 600, 100, 100 the second route replaces the first and the third is skipped.
    if (known != metrics.end() && known->second <= metric) continue;
    metrics[iface] = metric;
    gateways[iface] = fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  return gateways;
}

std::string formatLinkSpeed(long long megabitsPerSecond) {
  if (megabitsPerSecond <= 0) return "";
  if (megabitsPerSecond < 1000) return fmt::format("{} Mbps", megabitsPerSecond);
  if (megabitsPerSecond % 1000 == 0) return fmt::format("{} Gbps", megabitsPerSecond / 1000);
  return fmt::format("{} Gbps", formatFixed1(static_cast<double>(megabitsPerSecond) / 1000.0));
}

std::string describeAdapter(std::string_view name, std::string_view driver, bool wireless) {
  std::string shownDriver = driver.empty() ? std::string("unknown driver") : std::string(driver);
  std::string lowerDriver = toLowerAscii(driver);
  std::string lowerName = toLowerAscii(name);
  // Tested before the wireless flag, so a bnep adapter is Bluetooth whatever the flag says.
  if (lowerDriver == "bnep" || lowerName.starts_with("bnep")) return "Bluetooth network adapter (bnep)";
  if (wireless) return fmt::format("Wireless LAN adapter ({})", shownDriver);
  // The interface name alone suffices for wwan: "wwan0" with an empty driver gives "USB tethering
  // adapter (unknown driver)".
  bool tethering = lowerDriver.find("rndis") != std::string::npos || lowerDriver.starts_with("cdc") ||
                   lowerDriver == "ipheth" || lowerDriver.find("wwan") != std::string::npos ||
                   lowerName.starts_with("wwan");
  if (tethering) return fmt::format("USB tethering adapter ({})", shownDriver);
  return fmt::format("Ethernet adapter ({})", shownDriver);
}

}  // namespace korvane
