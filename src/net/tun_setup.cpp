/*
 * Configures the tunnel adapter by running commands built by ipcmd. Assigning the address must
 * succeed, so it is retried and its failure reported; the MTU and routes set at creation, and the
 * later route removal, are best effort. A run-time MTU change reports its error.
 */
#include "net/tun_setup.h"

#include "net/ip_commands.h"

namespace korvane {
namespace {

Result<std::string> run(CommandRunner& runner, const Result<Command>& command) {
  if (!command) return fail(command.error());
  return runner.run(command->program, command->args);
}

}  // namespace

Result<void> checkTunnelMTU(int mtu) {
  if (mtu < kMinTunnelMTU || mtu > kMaxTunnelMTU) return fail("MTU must be between 1200 and 1472");
  return {};
}

Result<void> assignTunnelAddress(CommandRunner& runner, std::string_view name, std::string_view address,
                                 const SleepFn& sleep) {
  auto addressCommand = ipcmd::setAddress(name, address);
  auto upCommand = ipcmd::linkUp(name);
  // A value that can never make a valid command is not worth 20 attempts.
  if (!addressCommand) return wrapFail("cannot assign tunnel IP: %w", addressCommand.error());
  if (!upCommand) return wrapFail("cannot assign tunnel IP: %w", upCommand.error());
  Error last("no attempt made");
  for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
    auto assigned = run(runner, addressCommand);
    // The link is brought up only once the address was accepted, and a failure of either command
    // repeats both.
    if (assigned) assigned = run(runner, upCommand);
    if (assigned) return {};
    last = assigned.error();
    // If every attempt fails, the pauses alone add up to 20 * 250 ms = 5 s, during which the
    // caller is blocked.
    sleep(kAddressRetryPause);
  }
  return wrapFail("cannot assign tunnel IP: %w", last);
}

void applyTunnelMTUAndRoutes(CommandRunner& runner, std::string_view name, int mtu) {
  [[maybe_unused]] auto mtuSet = run(runner, ipcmd::setMTU(name, mtu));
  auto routes = ipcmd::addTunnelRoutes(name);
  if (!routes) return;
  // Each result is dropped inside the loop, so one route's failure does not keep the next from
  // being tried.
  for (const auto& route : *routes) [[maybe_unused]] auto added = runner.run(route.program, route.args);
}

void removeTunnelRoutes(CommandRunner& runner, std::string_view name) {
  auto routes = ipcmd::removeTunnelRoutes(name);
  if (!routes) return;
  for (const auto& route : *routes) [[maybe_unused]] auto removed = runner.run(route.program, route.args);
}

Result<void> setTunnelMTU(CommandRunner& runner, std::string_view name, int mtu) {
  // A value out of range returns here, before a command is built or run.
  if (auto ok = checkTunnelMTU(mtu); !ok) return ok;
  auto set = run(runner, ipcmd::setMTU(name, mtu));
  if (!set) return fail(set.error());
  return {};
}

}  // namespace korvane
