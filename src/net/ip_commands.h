// The `ip` command lines that give the tunnel its address, MTU and routes and
// give each link its host route to the server. Pure: every builder checks the
// values it places and refuses anything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane {

inline constexpr std::string_view kTunnelNextHop = "10.77.0.1";
inline constexpr std::string_view kTunnelPrefixLength = "24";
inline constexpr int kTunnelRouteMetric = 5;
inline constexpr int kPathRouteMetric = 1;
inline constexpr int kMinTunnelMTU = 1200;
inline constexpr int kMaxTunnelMTU = 1472;

struct Command {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const Command&) const = default;
};

namespace ipcmd {

// ip address replace <address>/24 dev <name>
Result<Command> setAddress(std::string_view name, std::string_view address);
// ip link set dev <name> up
Result<Command> linkUp(std::string_view name);
// ip link set dev <name> mtu <mtu>
Result<Command> setMTU(std::string_view name, int mtu);
// The two half-default routes through the tunnel's next hop, metric 5:
// ip route replace 0.0.0.0/1 via 10.77.0.1 dev <name> metric 5 (and 128.0.0.0/1).
Result<std::vector<Command>> addTunnelRoutes(std::string_view name);
// ip route del ... for the same two routes.
Result<std::vector<Command>> removeTunnelRoutes(std::string_view name);
// ip -4 route show exact <server>/32 dev <link>
Result<Command> showHostRoute(std::string_view serverIP, std::string_view linkName);
// ip route append <server>/32 via <gateway> dev <link> metric 1. Append, not
// replace: every link has its own route to the same server, told apart by
// device (a pinned socket picks the one of its interface).
Result<Command> addHostRoute(std::string_view serverIP, std::string_view gateway, std::string_view linkName);
// ip route del <server>/32 via <gateway> dev <link> metric 1
Result<Command> removeHostRoute(std::string_view serverIP, std::string_view gateway, std::string_view linkName);

// True when `showOutput` (of showHostRoute) lists a route via `gateway` with metric 1.
bool hostRouteListed(std::string_view showOutput, std::string_view gateway);

}  // namespace ipcmd
}  // namespace korvane
