// Per-user folders of the platform (see the platform mapping in docs/ARCHITECTURE.md).
#pragma once

#include <filesystem>
#include <optional>

namespace korvane {

// The user's roaming configuration root (Linux: $XDG_CONFIG_HOME, else ~/.config).
// Empty when it cannot be determined.
std::optional<std::filesystem::path> userConfigRoot();
// The user's local data root (Linux: $XDG_DATA_HOME, else ~/.local/share).
std::optional<std::filesystem::path> userDataRoot();
// The folder for per-session runtime files such as the instance lock
// (Linux: $XDG_RUNTIME_DIR, else the temp folder).
std::filesystem::path userRuntimeDir();

// Our folder name inside the roots above.
inline constexpr const char* kAppFolderName = "KorVane";

}  // namespace korvane
