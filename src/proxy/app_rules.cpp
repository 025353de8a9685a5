/*
 * Holds the steps behind the rule walk: matching a program name, reading a port from a raw packet,
 * and proxy mode's link lookup, which it hands to pickRulePath as a callback.
 */
#include "proxy/app_rules.h"

#include "common/strings.h"

namespace korvane {

namespace {

constexpr size_t kMinIPv4Header = 20;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

}  // namespace

bool matchApp(std::string_view executable, std::string_view match) {
  const std::string wanted = toLowerAscii(trimSpace(match));
  if (wanted.empty()) return false;
  const std::string name = toLowerAscii(executable);
  return name.find(wanted) != std::string::npos;
}

std::optional<uint16_t> packetSourcePort(std::span<const uint8_t> packet) {
  if (packet.size() < kMinIPv4Header) return std::nullopt;
  if ((packet[0] >> 4) != 4) return std::nullopt;
  if (packet[9] != kProtoTCP && packet[9] != kProtoUDP) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, so IP
  // options are skipped.
  const size_t headerLength = static_cast<size_t>(packet[0] & 0x0f) * 4;
  if (headerLength < kMinIPv4Header || packet.size() < headerLength + 4) return std::nullopt;
  return static_cast<uint16_t>((packet[headerLength] << 8) | packet[headerLength + 1]);
}

int ruleLinkIndex(std::string_view executable, const std::vector<AppRule>& rules,
                  const std::vector<PathConfig>& links) {
  return pickRulePath(executable, rules, [&](int64_t id) {
    for (size_t i = 0; i < links.size(); ++i) {
      // A disabled link falls through to -1, which makes pickRulePath try the next matching rule.
      if (links[i].ID == id && links[i].Enabled) return static_cast<int>(i);
    }
    return -1;
  });
}

}  // namespace korvane
