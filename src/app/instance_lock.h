// The single-instance lock: held for the whole life of the desktop process
// (released by the system when the process ends). Taking it never stops the
// start-up: an instance that answers on its dashboard has already been handed
// over to, and a stale or foreign holder must not keep the client from running.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace korvane {

inline constexpr const char* kInstanceLockName = "KorVaneClientInstance.lock";

// Opens <folder>/KorVaneClientInstance.lock and tries to lock it exclusively
// without waiting. Returns true when this process now holds it, false when
// another process does; fails only when the file cannot be opened or locked
// at all. The descriptor is kept open (and the lock held) until the process
// exits.
Result<bool> holdInstanceLock(const std::filesystem::path& folder);

}  // namespace korvane
