#include "engine/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/file_owner.h"
#include "common/log.h"
#include "common/paths.h"
#include "engine/atomic_file.h"
#include "engine/config_json.h"
#include "engine/config_rules.h"
#include "engine/psk_protect.h"

namespace korvane {

namespace {

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(buffer).str();
}

// Why an existing file cannot be read ("" when it is absent or readable).
std::string unreadableReason(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  return errno == ENOENT ? std::string() : std::string(std::strerror(errno));
}

void copyOldConfig(const std::filesystem::path& oldFile, const std::filesystem::path& newFile) {
  auto bytes = readWholeFile(oldFile);
  if (!bytes) return;
  std::error_code ec;
  createFoldersOwnedLikeParent(newFile.parent_path(), ec);
  if (ec) return;
  // O_EXCL: a file that appeared meanwhile is newer than the copy.
  int fd = ::open(newFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  giveToFolderOwner(fd, newFile.parent_path());
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

void applyLoadRepairs(std::string_view text, Config& c) {
  if (text.find("\"system_proxy\"") == std::string_view::npos) c.SystemProxy = true;
  if (text.find("\"bond_fallback_proxy\"") == std::string_view::npos) c.BondFallbackProxy = true;
  c.ProxyDirect = true;
  if (c.Port == 0) c.Port = kDefaultServerPort;
  if (c.MTU == 0 || c.MTU > 1360) c.MTU = kDefaultMTU;
  if (c.Slot == 0) c.Slot = kDefaultSlot;
  if (c.FEC.empty()) c.FEC = kDefaultFEC;
  if (c.ProxyListen == 0) c.ProxyListen = kDefaultProxyListen;
  if (!isKnownStrategy(c.Strategy)) c.Strategy = "auto";
}

}  // namespace

std::filesystem::path configPathIn(const std::filesystem::path& root) {
  auto file = root / kAppFolderName / kConfigFileName;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    copyOldConfig(root / kOldAppFolderName / kConfigFileName, file);
  }
  return file;
}

std::filesystem::path configPath() {
  auto root = userConfigRoot();
  return configPathIn(root ? *root : std::filesystem::path("."));
}

std::optional<Config> parseConfigText(std::string_view text) {
  Config config;
  if (!unmarshalConfig(text, config)) return std::nullopt;
  applyLoadRepairs(text, config);
  return config;
}

LoadedConfig loadConfigFile(const std::filesystem::path& file) {
  LoadedConfig result;
  auto text = readWholeFile(file);
  if (!text) {
    if (const std::string reason = unreadableReason(file); !reason.empty()) {
      result.problem = fmt::format(
          "config: {} cannot be read ({}) - running with default settings, and they will not be "
          "saved over that file; give it back to this user or remove it",
          file.string(), reason);
      writeLog(result.problem);
    }
    return result;
  }
  auto parsed = parseConfigText(*text);
  if (!parsed) return result;
  result.config = std::move(*parsed);
  result.loaded = true;
  if (isProtectedPsk(result.config.PSK)) {
    auto plain = unprotectPsk(result.config.PSK, file.parent_path());
    if (plain) {
      result.config.PSK = std::move(*plain);
    } else {
      result.config.PSK.clear();
      writeLogf("config: the saved PSK could not be opened ({}) - it is left empty; enter it again "
                "in Settings",
                plain.error());
    }
  }
  return result;
}

LoadedConfig loadConfig() { return loadConfigFile(configPath()); }

std::string encodeConfigFile(const Config& config) { return marshalConfig(config, true); }

Result<void> saveConfigFile(const std::filesystem::path& file, const Config& config,
                            const std::function<Result<void>()>& beforeRename) {
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  createFoldersOwnedLikeParent(folder, ec);
  if (ec) return failf("create {}: {}", folder.string(), ec.message());
  // Settings that could not be read are not replaced by what this run knows.
  if (const std::string reason = unreadableReason(file); !reason.empty()) {
    return failf("{} cannot be read ({}); it is not saved over", file.string(), reason);
  }
  auto stored = protectPsk(config.PSK, folder);
  if (!stored) return std::unexpected(stored.error());
  Config onDisk = config;
  onDisk.PSK = std::move(*stored);
  return replaceFileAtomically(file, encodeConfigFile(onDisk), 0600, beforeRename);
}

void saveConfig(const Config& config) {
  if (auto saved = saveConfigFile(configPath(), config); !saved) {
    writeLogf("config: settings not saved: {}", saved.error());
  }
}

}  // namespace korvane
