// The Windows adapter scan: the PowerShell script that lists the adapters and
// the reader of its JSON output. Pure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/adapters.h"
#include "net/ip_commands.h"

namespace korvane {

inline constexpr std::chrono::seconds kScanDeadline{15};

// The scan script, run with "-NoProfile -NonInteractive -Command".
extern const std::string_view kAdapterScanScript;

// Reads the script's output: empty or "null" is no adapter; a text starting
// with "{" is one object (PowerShell drops the array around a single result);
// anything else must be an array of objects. JSON null for a text field reads
// as "". Kind and Label are set by classify(Desc). Order is kept.
Result<std::vector<detectedAdapter>> parseAdapterScan(std::string_view output);

// IP_UNICAST_IF at level IPPROTO_IP, and its 4-byte value: the interface index
// in network byte order, as Windows wants it for IPv4.
inline constexpr int kIpProtoIp = 0;
inline constexpr int kIpUnicastIf = 31;
std::array<uint8_t, 4> unicastIfOptionValue(uint32_t ifIndex);

}  // namespace korvane
