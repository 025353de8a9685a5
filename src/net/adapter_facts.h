// Pure pieces of the Linux adapter scan: reading the routing table text, the
// link speed and the description that classify() sorts by.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace korvane {

// The gateway of each interface's IPv4 default route, from the text of
// /proc/net/route; the route with the lowest metric wins, the first of equals.
// Malformed lines are skipped.
std::map<std::string, std::string> defaultGateways(std::string_view procNetRoute);

// Link speed as shown to people: 1000 -> "1 Gbps", 2500 -> "2.5 Gbps",
// 100 -> "100 Mbps"; unknown (0 or below) -> "".
std::string formatLinkSpeed(long long megabitsPerSecond);

// A description naming the driver and what the adapter is, worded so that
// classify() gives the right kind: Bluetooth for bnep, wireless for Wi-Fi
// adapters, USB tethering for the rndis, cdc, ipheth and wwan drivers (or a
// wwan interface), Ethernet otherwise.
std::string describeAdapter(std::string_view name, std::string_view driver, bool wireless);

}  // namespace korvane
