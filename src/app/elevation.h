// The elevation decision of the desktop start-up: bond mode needs
// administrator rights (the tunnel device and routes), so a start that will
// run bond mode asks for them once, by relaunching itself elevated.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "common/error.h"
#include "engine/config_model.h"

namespace korvane {

// Elevation is needed exactly when the merged mode is not "proxy", the process
// was started with no arguments or with -auto or with a non-empty -mode, and
// `isAdmin` (asked only when the first two hold) says no.
bool elevationNeeded(const Config& merged, const CommandLine& flags,
                     const std::vector<std::string>& args, const std::function<bool()>& isAdmin);

// Platform side (linux/elevation_linux.cpp).

// Effective uid 0, or CAP_NET_ADMIN in the effective capability set.
bool isUserAnAdmin();

// Starts this program again with administrator rights and the same arguments
// (pkexec, the arguments passed as a list, never through a shell) and waits
// until the elevated copy has ended, as pkexec requires its caller to live.
// Fails when the program's path is unknown, pkexec cannot be started, or the
// request was refused or could not be asked.
Result<void> relaunchElevated(const std::vector<std::string>& args);

}  // namespace korvane
