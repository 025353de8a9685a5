// The steps that configure a freshly created tunnel adapter and undo it,
// through the command runner. Pure apart from the runner and the sleep, so the
// retry rule is tested with a fake.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "net/command_runner.h"

namespace korvane {

// Adapter names tried in order when the tunnel is created.
inline constexpr std::array<std::string_view, 4> kTunnelNames = {"Korvane", "Korvane1", "Korvane2", "Korvane3"};
inline constexpr int kAddressAttempts = 20;
inline constexpr std::chrono::milliseconds kAddressRetryPause{250};

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// "MTU must be between 1200 and 1472" outside that range.
Result<void> checkTunnelMTU(int mtu);

// Gives the adapter its address (mask 255.255.255.0) and brings it up: up to
// 20 attempts, sleeping 250 ms after every failed one (the last included).
// Fails with "cannot assign tunnel IP: %v" (the last command error).
Result<void> assignTunnelAddress(CommandRunner& runner, std::string_view name, std::string_view address,
                                 const SleepFn& sleep);

// Sets the MTU and adds the two half-default routes; failures are ignored, as
// the tunnel works without them (the MTU defaults, the routes can be re-made).
void applyTunnelMTUAndRoutes(CommandRunner& runner, std::string_view name, int mtu);

// Removes the two half-default routes; failures are ignored.
void removeTunnelRoutes(CommandRunner& runner, std::string_view name);

// Sets the MTU at run time after checking its range; the command's error is
// returned unchanged.
Result<void> setTunnelMTU(CommandRunner& runner, std::string_view name, int mtu);

}  // namespace korvane
