/*
 * Builds argument lists for the ip program and reads its route listing; nothing here runs a
 * command. Each builder checks its values first and returns an error in place of a command when
 * one is refused. Adding and removing a route go through the same helper with a different verb, so
 * a removal describes the same route as the addition it undoes.
 */
#include "net/ip_commands.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "net/net_values.h"

namespace korvane::ipcmd {
namespace {

Result<void> checkName(std::string_view name) {
  if (!isInterfaceName(name)) return failf("invalid interface name {:?}", std::string(name));
  return {};
}

Result<void> checkIPv4(std::string_view what, std::string_view address) {
  if (!isIPv4Text(address)) return failf("invalid {} {:?}", what, std::string(address));
  return {};
}

Command ip(std::vector<std::string> args) { return Command{"ip", std::move(args)}; }

// Together these cover all of IPv4. As /1 is longer than /0, they win over an existing default
// route at any metric, and that route can stay in place.
const char* const kHalfDefaults[] = {"0.0.0.0/1", "128.0.0.0/1"};

}  // namespace

Result<Command> setAddress(std::string_view name, std::string_view address) {
  if (auto ok = checkName(name); !ok) return fail(ok.error());
  if (auto ok = checkIPv4("tunnel address", address); !ok) return fail(ok.error());
  return ip({"address", "replace", fmt::format("{}/{}", address, kTunnelPrefixLength), "dev", std::string(name)});
}

// Needed before addTunnelRoutes: the kernel refuses a route through a device that is down.
Result<Command> linkUp(std::string_view name) {
  if (auto ok = checkName(name); !ok) return fail(ok.error());
  return ip({"link", "set", "dev", std::string(name), "up"});
}

Result<Command> setMTU(std::string_view name, int mtu) {
  if (auto ok = checkName(name); !ok) return fail(ok.error());
  if (mtu <= 0) return failf("invalid MTU {}", mtu);
  return ip({"link", "set", "dev", std::string(name), "mtu", std::to_string(mtu)});
}

static Result<std::vector<Command>> tunnelRoutes(std::string_view verb, std::string_view name) {
  if (auto ok = checkName(name); !ok) return fail(ok.error());
  std::vector<Command> out;
  for (const char* prefix : kHalfDefaults) {
    out.push_back(ip({"route", std::string(verb), prefix, "via", std::string(kTunnelNextHop), "dev", std::string(name),
                      "metric", std::to_string(kTunnelRouteMetric)}));
  }
  return out;
}

Result<std::vector<Command>> addTunnelRoutes(std::string_view name) { return tunnelRoutes("replace", name); }
Result<std::vector<Command>> removeTunnelRoutes(std::string_view name) { return tunnelRoutes("del", name); }

Result<Command> showHostRoute(std::string_view serverIP, std::string_view linkName) {
  if (auto ok = checkIPv4("server address", serverIP); !ok) return fail(ok.error());
  if (auto ok = checkName(linkName); !ok) return fail(ok.error());
  // "exact" limits the listing to the /32 itself, leaving out wider routes that also cover the
  // server.
  return ip({"-4", "route", "show", "exact", fmt::format("{}/32", serverIP), "dev", std::string(linkName)});
}

static Result<Command> hostRoute(std::string_view verb, std::string_view serverIP, std::string_view gateway,
                                 std::string_view linkName) {
  if (auto ok = checkIPv4("server address", serverIP); !ok) return fail(ok.error());
  if (auto ok = checkIPv4("gateway", gateway); !ok) return fail(ok.error());
  if (auto ok = checkName(linkName); !ok) return fail(ok.error());
  // The metric is part of the "del" as well, so a route to the server with another metric is not
  // matched. hostRouteListed compares with the same constant.
  return ip({"route", std::string(verb), fmt::format("{}/32", serverIP), "via", std::string(gateway), "dev",
             std::string(linkName), "metric", std::to_string(kPathRouteMetric)});
}

Result<Command> addHostRoute(std::string_view serverIP, std::string_view gateway, std::string_view linkName) {
  return hostRoute("append", serverIP, gateway, linkName);
}

Result<Command> removeHostRoute(std::string_view serverIP, std::string_view gateway, std::string_view linkName) {
  return hostRoute("del", serverIP, gateway, linkName);
}

bool hostRouteListed(std::string_view showOutput, std::string_view gateway) {
  for (const auto& line : splitString(showOutput, '\n')) {
    auto fields = splitString(trimSpace(line), ' ');
    // Both values start afresh on each line, so a gateway from one route is never paired with the
    // metric of another.
    std::string via;
    std::string metric = "0";  // ip prints no metric for metric 0
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (fields[i] == "via") via = fields[i + 1];
      if (fields[i] == "metric") metric = fields[i + 1];
    }
    if (via == gateway && metric == std::to_string(kPathRouteMetric)) return true;
  }
  return false;
}

}  // namespace korvane::ipcmd
