/*
 * Finds the per-user folders from the environment. Both roots share one lookup and come back empty
 * when neither their variable nor a home folder is usable, while the runtime folder has a last
 * resort and so always yields a path. Nothing is created here.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace korvane {

namespace {

std::optional<std::filesystem::path> homeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  // An unset or empty HOME leads to the password entry of the effective user. The entry lies in
  // static storage, so the path copies the text.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xdgRoot(const char* variable, const char* fallback) {
  // The XDG rules accept only absolute paths in these variables.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  // A relative value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the result is
  // /home/u/.config.
  auto home = homeDir();
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

std::optional<std::filesystem::path> userConfigRoot() { return xdgRoot("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> userDataRoot() { return xdgRoot("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path userRuntimeDir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    return value;
  }
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace korvane
