// Host routes that keep each link's datagrams to the server on that link:
// <server>/32 via the link's gateway on the link's interface, metric 1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/link_config.h"
#include "net/command_runner.h"

namespace korvane {

// The interface name of an index, or nothing when no such interface exists.
using InterfaceNameLookup = std::function<std::optional<std::string>(int64_t ifIndex)>;

// The system's lookup (if_indextoname on Linux).
std::optional<std::string> interfaceNameOf(int64_t ifIndex);

// Adds the link's host route to the server unless it is already there. Does
// nothing and succeeds when `serverIP` is empty, the link's Gateway is not a
// well-formed IPv4 address or its IfIndex is below 1. Only Gateway and IfIndex
// of `link` are used. True when this call added the route: only such a route
// is the caller's to remove (one that was there before belongs to someone else).
Result<bool> preparePathRoute(CommandRunner& runner, std::string_view serverIP, const PathConfig& link,
                              const InterfaceNameLookup& nameOf = interfaceNameOf);

// Removes that host route, under the same preconditions; reports nothing.
void clearPathRoute(CommandRunner& runner, std::string_view serverIP, const PathConfig& link,
                    const InterfaceNameLookup& nameOf = interfaceNameOf);

}  // namespace korvane
