/*
 * Turns checked values into command descriptions and runs nothing itself. The address and MTU
 * builders give a netsh Command with separate arguments; the route builders and
 * tunnelMTUAtCreation give PowerShell text, which powershell() wraps into a Command. Each builder
 * runs its checks first and returns their error, so no partly filled text comes out. The two kinds
 * of route work together: the tunnel routes draw IPv4 traffic into the adapter, the host routes
 * keep the server's address on the given interface.
 */
#include "net/windows/system_commands.h"

#include <algorithm>

#include <fmt/format.h>

#include "net/net_values.h"
#include "net/tun_setup.h"

namespace korvane::wincmd {
namespace {

// The match is exact, case included. Since just the listed names pass, no quote or semicolon can
// reach the single-quoted PowerShell texts through the adapter name.
Result<void> checkAdapter(std::string_view adapter) {
  if (std::find(kTunnelNames.begin(), kTunnelNames.end(), adapter) == kTunnelNames.end()) {
    return failf("invalid adapter name {:?}", std::string(adapter));
  }
  return {};
}

Result<void> checkIPv4(std::string_view what, std::string_view address) {
  if (!isIPv4Text(address)) return failf("invalid {} {:?}", what, std::string(address));
  return {};
}

Result<void> checkHostRoute(std::string_view serverIP, int64_t ifIndex, std::string_view gateway) {
  if (auto ok = checkIPv4("server address", serverIP); !ok) return ok;
  if (auto ok = checkIPv4("gateway", gateway); !ok) return ok;
  if (ifIndex < 1) return failf("invalid interface index {}", ifIndex);
  return {};
}

}  // namespace

Result<Command> tunnelAddress(std::string_view adapter, std::string_view address) {
  if (auto ok = checkAdapter(adapter); !ok) return fail(ok.error());
  if (auto ok = checkIPv4("tunnel address", address); !ok) return fail(ok.error());
  return Command{"netsh",
                 {"interface", "ipv4", "set", "address", fmt::format("name={}", adapter), "static",
                  std::string(address), "255.255.255.0"}};
}

Result<Command> tunnelMTU(std::string_view adapter, int mtu) {
  if (auto ok = checkAdapter(adapter); !ok) return fail(ok.error());
  if (mtu <= 0) return failf("invalid MTU {}", mtu);
  return Command{"netsh",
                 {"interface", "ipv4", "set", "subinterface", std::string(adapter), fmt::format("mtu={}", mtu),
                  "store=active"}};
}

Result<std::string> tunnelMTUAtCreation(std::string_view adapter, int mtu) {
  if (auto ok = checkAdapter(adapter); !ok) return fail(ok.error());
  if (mtu <= 0) return failf("invalid MTU {}", mtu);
  return fmt::format(
      "Set-NetIPInterface -InterfaceAlias '{}' -AddressFamily IPv4 -NlMtuBytes {} -ErrorAction SilentlyContinue",
      adapter, mtu);
}

Result<std::string> addTunnelRoutes(std::string_view adapter) {
  if (auto ok = checkAdapter(adapter); !ok) return fail(ok.error());
  return fmt::format(
      "New-NetRoute -DestinationPrefix '0.0.0.0/1' -InterfaceAlias '{0}' -NextHop 10.77.0.1 -RouteMetric 5 "
      "-ErrorAction SilentlyContinue;New-NetRoute -DestinationPrefix '128.0.0.0/1' -InterfaceAlias '{0}' -NextHop "
      "10.77.0.1 -RouteMetric 5 -ErrorAction SilentlyContinue",
      adapter);
}

Result<std::string> removeTunnelRoutes(std::string_view adapter) {
  if (auto ok = checkAdapter(adapter); !ok) return fail(ok.error());
  // Doubled braces are fmt escapes for the literal braces of Where-Object. The filter on the two
  // prefixes spares the adapter's other routes, such as that of its own subnet.
  return fmt::format(
      "Get-NetRoute -InterfaceAlias '{}' -AddressFamily IPv4 -ErrorAction SilentlyContinue | Where-Object {{ "
      "$_.DestinationPrefix -in @('0.0.0.0/1','128.0.0.0/1') }} | Remove-NetRoute -Confirm:$false -ErrorAction "
      "SilentlyContinue",
      adapter);
}

Result<std::string> addHostRoute(std::string_view serverIP, int64_t ifIndex, std::string_view gateway) {
  if (auto ok = checkHostRoute(serverIP, ifIndex, gateway); !ok) return fail(ok.error());
  // A /32 beats the tunnel's /1 routes, so packets to the server do not loop back into the tunnel.
  // The lookup makes a repeat run add nothing; a failing New-NetRoute stops with an error, unlike
  // in addTunnelRoutes.
  return fmt::format(
      "$exists = Get-NetRoute -DestinationPrefix '{0}/32' -InterfaceIndex {1} -NextHop '{2}' -ErrorAction "
      "SilentlyContinue; if (-not $exists) {{ New-NetRoute -DestinationPrefix '{0}/32' -InterfaceIndex {1} -NextHop "
      "'{2}' -RouteMetric 1 -ErrorAction Stop }}",
      serverIP, ifIndex, gateway);
}

Result<std::string> removeHostRoute(std::string_view serverIP, int64_t ifIndex, std::string_view gateway) {
  if (auto ok = checkHostRoute(serverIP, ifIndex, gateway); !ok) return fail(ok.error());
  return fmt::format(
      "Get-NetRoute -DestinationPrefix '{}/32' -InterfaceIndex {} -NextHop '{}' -ErrorAction SilentlyContinue | "
      "Remove-NetRoute -Confirm:$false -ErrorAction SilentlyContinue",
      serverIP, ifIndex, gateway);
}

Command powershell(std::string_view commandText) {
  return Command{"powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", std::string(commandText)}};
}

Error powershellError(std::string_view failure, std::string_view output) {
  return Error(fmt::format("{} ({})", failure, output));
}

}  // namespace korvane::wincmd
