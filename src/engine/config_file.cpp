#include "engine/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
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

// Sealed PSKs that could not be opened at load, by file. The record then
// carries an empty PSK; a save of an empty PSK writes the sealed value back
// unchanged, so a key file that went missing or was damaged never costs the
// user the stored key. A new PSK replaces it.
std::mutex gUnopenedMu;
std::map<std::string, std::string> gUnopened;  // guarded by gUnopenedMu

void rememberUnopened(const std::filesystem::path& file, std::optional<std::string> sealed) {
  std::lock_guard lock(gUnopenedMu);
  if (sealed) {
    gUnopened[file.string()] = std::move(*sealed);
  } else {
    gUnopened.erase(file.string());
  }
}

std::optional<std::string> unopenedFor(const std::filesystem::path& file) {
  std::lock_guard lock(gUnopenedMu);
  auto found = gUnopened.find(file.string());
  if (found == gUnopened.end()) return std::nullopt;
  return found->second;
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

// Writes `bytes` to the new file `to` (mode 0600, the folder's owner); false
// when `to` exists or the write fails, and then no partial file stays.
bool writeNewFile(const std::filesystem::path& to, std::string_view bytes) {
  // O_EXCL: a file that appeared meanwhile is newer than the copy.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  giveToFolderOwner(fd, to.parent_path());
  bool ok = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

void copyOldConfig(const std::filesystem::path& oldFile, const std::filesystem::path& newFile) {
  auto bytes = readWholeFile(oldFile);
  if (!bytes) return;
  std::error_code ec;
  createFoldersOwnedLikeParent(newFile.parent_path(), ec);
  if (ec) return;
  // A protected PSK opens only with the key file beside it, so the key moves
  // too, and first: the copied file never appears without its key. Only a key
  // that opens it: a damaged one would make every later save fail.
  const auto oldKey = oldFile.parent_path() / kPskKeyFileName;
  if (auto old = parseConfigText(*bytes); old && isProtectedPsk(old->PSK) &&
                                            unprotectPsk(old->PSK, oldFile.parent_path())) {
    if (auto key = readWholeFile(oldKey)) {
      (void)writeNewFile(newFile.parent_path() / kPskKeyFileName, *key);
    }
  }
  (void)writeNewFile(newFile, *bytes);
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
  rememberUnopened(file, std::nullopt);
  if (isProtectedPsk(result.config.PSK)) {
    auto plain = unprotectPsk(result.config.PSK, file.parent_path());
    if (plain) {
      result.config.PSK = std::move(*plain);
    } else {
      rememberUnopened(file, std::move(result.config.PSK));
      result.config.PSK.clear();
      result.problem = fmt::format(
          "config: the saved PSK could not be opened ({}) - it is kept in config.json as it is; "
          "enter the PSK again in Settings to replace it",
          plain.error());
      writeLog(result.problem);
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
  Config onDisk = config;
  const std::optional<std::string> unopened = config.PSK.empty() ? unopenedFor(file) : std::nullopt;
  if (unopened) {
    onDisk.PSK = *unopened;
  } else {
    auto stored = protectPsk(config.PSK, folder);
    if (!stored) return std::unexpected(stored.error());
    onDisk.PSK = std::move(*stored);
  }
  auto replaced = replaceFileAtomically(file, encodeConfigFile(onDisk), 0600, beforeRename);
  if (replaced && !unopened) rememberUnopened(file, std::nullopt);
  return replaced;
}

Result<void> saveConfig(const Config& config) {
  auto saved = saveConfigFile(configPath(), config);
  if (!saved) writeLogf("config: settings not saved: {}", saved.error());
  return saved;
}

}  // namespace korvane
