// The Linux windowSystem (linux/window_system_linux.cpp).
#pragma once

#include <filesystem>
#include <memory>

#include "dashboard/window.h"

namespace korvane {

std::shared_ptr<windowSystem> makeLinuxWindowSystem();

// The process id of the live browser on this host that holds `profile`
// (read from its singleton lock), or 0.
int singletonOwner(const std::filesystem::path& profile);

}  // namespace korvane
