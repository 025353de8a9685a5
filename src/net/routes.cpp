/*
 * Turns one link's settings into a host route by building commands and passing them to the
 * caller's CommandRunner. Adding and removing go through the same gate and name lookup, so a link
 * that fails either runs no command. Adding lists the route first, and its bool tells the caller
 * whether clearPathRoute is later theirs to call.
 */
#include "net/routes.h"

#include "net/ip_commands.h"
#include "net/net_values.h"

namespace korvane {
namespace {

bool routeWanted(std::string_view serverIP, const PathConfig& link) {
  return !serverIP.empty() && isIPv4Text(link.Gateway) && link.IfIndex >= 1;
}

Result<std::string> linkName(const PathConfig& link, const InterfaceNameLookup& nameOf) {
  auto name = nameOf(link.IfIndex);
  if (!name) return failf("no interface with index {}", link.IfIndex);
  return *name;
}

// A command that could not be built does not reach the runner; its error takes the place of the
// output, so callers test one result for both failures.
Result<std::string> run(CommandRunner& runner, const Result<Command>& command) {
  if (!command) return fail(command.error());
  return runner.run(command->program, command->args);
}

}  // namespace

Result<bool> preparePathRoute(CommandRunner& runner, std::string_view serverIP, const PathConfig& link,
                              const InterfaceNameLookup& nameOf) {
  if (!routeWanted(serverIP, link)) return false;
  auto name = linkName(link, nameOf);
  if (!name) return fail(name.error());
  auto listed = run(runner, ipcmd::showHostRoute(serverIP, *name));
  if (!listed) return fail(listed.error());
  if (ipcmd::hostRouteListed(*listed, link.Gateway)) return false;
  auto added = run(runner, ipcmd::addHostRoute(serverIP, link.Gateway, *name));
  if (!added) return fail(added.error());
  return true;
}

void clearPathRoute(CommandRunner& runner, std::string_view serverIP, const PathConfig& link,
                    const InterfaceNameLookup& nameOf) {
  if (!routeWanted(serverIP, link)) return;
  auto name = linkName(link, nameOf);
  // Without a name no command can be built, so removal ends here silently.
  if (!name) return;
  [[maybe_unused]] auto removed = run(runner, ipcmd::removeHostRoute(serverIP, link.Gateway, *name));
}

}  // namespace korvane
