// The netsh and PowerShell command texts that give the Windows tunnel adapter
// its address, MTU and routes and each link its host route. Pure. Every value is
// checked before it is placed: adapter names only from the fixed list, IPv4
// addresses in canonical dotted form, whole numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/ip_commands.h"

namespace korvane::wincmd {

// 1. netsh interface ipv4 set address name=<adapter> static <address> 255.255.255.0
Result<Command> tunnelAddress(std::string_view adapter, std::string_view address);
// 2. netsh interface ipv4 set subinterface <adapter> mtu=<mtu> store=active
Result<Command> tunnelMTU(std::string_view adapter, int mtu);
// 3.-7.: PowerShell command texts.
Result<std::string> tunnelMTUAtCreation(std::string_view adapter, int mtu);
Result<std::string> addTunnelRoutes(std::string_view adapter);
Result<std::string> removeTunnelRoutes(std::string_view adapter);
Result<std::string> addHostRoute(std::string_view serverIP, int64_t ifIndex, std::string_view gateway);
Result<std::string> removeHostRoute(std::string_view serverIP, int64_t ifIndex, std::string_view gateway);

// The PowerShell run of one command text: "powershell.exe -NoProfile
// -NonInteractive -Command <text>".
Command powershell(std::string_view commandText);
// The error of a failed PowerShell run: "%v (%s)", the failure and the output.
Error powershellError(std::string_view failure, std::string_view output);

}  // namespace korvane::wincmd
