// config.json: where it lives, loading with defaults and repairs, saving.
//
// The file is <config root>/KorVane/config.json (Linux: $XDG_CONFIG_HOME or
// ~/.config). Every function also comes in a form that takes the folder or file
// explicitly. Loading never fails and saving never reports to its caller (a
// failed save is written to the log file). Thread-safe, but concurrent saves of
// different records race: the last rename wins, each file is whole.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "engine/config_model.h"

namespace korvane {

inline constexpr const char* kConfigFileName = "config.json";
// The folder name of older versions; where case matters it is a separate folder.
inline constexpr const char* kOldAppFolderName = "Korvane";

// <root>/KorVane/config.json. When nothing exists there yet, a readable
// <root>/Korvane/config.json is copied to it (mode 0600), together with the
// key file beside it when that key opens the file's protected PSK (a key file
// already in the new folder is kept); failures are ignored.
std::filesystem::path configPathIn(const std::filesystem::path& root);
// The same under the user's configuration root, or "." when there is none.
std::filesystem::path configPath();

struct LoadedConfig {
  Config config;
  bool loaded = false;  // the file was read and parsed
  // Set when the file exists but cannot be read (another user's file, say):
  // the message for the user. saveConfigFile refuses to replace such a file.
  std::string problem;
};

// The text of a configuration file as a record: defaults for absent keys,
// then the load repairs. nullopt on a syntax error or a wrong value type.
// The "psk" value is returned as stored (plain or protected).
std::optional<Config> parseConfigText(std::string_view text);

// Loads `file`; a protected PSK is opened with the key file beside it. One
// that cannot be opened loads as empty, with `problem` saying so, and later
// saves of an empty PSK to the same file write the sealed value back unchanged
// until a new PSK is saved.
LoadedConfig loadConfigFile(const std::filesystem::path& file);
LoadedConfig loadConfig();

// The file's text for `config` as it stands (the PSK field written as given).
std::string encodeConfigFile(const Config& config);

// Writes `config` to `file` with the PSK protected, replacing the file
// atomically with mode 0600 and the folder's owner. When the PSK cannot be
// protected, or `file` exists but cannot be read, nothing is written. `beforeRename` is passed to replaceFileAtomically (tests).
Result<void> saveConfigFile(const std::filesystem::path& file, const Config& config,
                            const std::function<Result<void>()>& beforeRename = {});
// saveConfigFile on configPath(); a failure is also logged.
Result<void> saveConfig(const Config& config);

}  // namespace korvane
