// The desktop start-up sequence and the orderly shutdown: log, required-version
// gate, live-instance hand-over, instance lock, engine and configuration, elevation, rate
// sampler, dashboard server, automatic connect, then waiting on the shutdown
// channel (closed by the quit and stop endpoints, SIGINT or SIGTERM).
#pragma once

#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/startup_gate.h"

namespace korvane {

inline constexpr int kDashboardPortRange = 20;

// Runs the desktop client with the parsed flags and the raw arguments (without
// the program path). Every path ends with exit code 0; once background tasks
// run, the process ends here without waiting for them. `gate` is the
// required-version gate; only tests pass another.
int runDesktopStartup(const CommandLine& flags, const std::vector<std::string>& args,
                      const versionGateSetup& gate = shippedVersionGate());

}  // namespace korvane
