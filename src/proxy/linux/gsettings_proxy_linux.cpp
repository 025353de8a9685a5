/*
 * Switches the GNOME proxy by running one gsettings command per key, with a JSON file as the
 * memory of what was there before. Switching on reads the current values, writes the file, and
 * only then changes keys; restoring goes the other way and deletes the file last. The existence of
 * the file is therefore the sign that the user's values are still owed, across failures and
 * restarts alike. Both directions follow the key order of desktopProxyKeys.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "engine/atomic_file.h"
#include "proxy/gsettings_proxy.h"

namespace korvane {

namespace {

constexpr const char* kBase = "org.gnome.system.proxy";

// An empty child gives the base schema itself, where "mode" and "ignore-hosts" live.
std::string schemaOf(const char* child) { return child[0] == '\0' ? kBase : std::string(kBase) + "." + child; }

// Sets `ec` only when the file cannot be opened and does not clear it otherwise, so the caller
// must pass one that is already clear.
std::string readFile(const std::filesystem::path& path, std::error_code& ec) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  std::string text;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  std::fclose(file);
  return text;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const std::string& dir : splitString(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    // An empty PATH entry means the current directory to a shell; it is skipped here.
    if (dir.empty()) continue;
    if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<gsettingsKey> desktopProxyKeys() {
  return {{schemaOf("http"), "host"},  {schemaOf("http"), "port"},  {schemaOf("https"), "host"},
          {schemaOf("https"), "port"}, {schemaOf("socks"), "host"}, {schemaOf("socks"), "port"},
          {schemaOf(""), "ignore-hosts"}, {schemaOf(""), "mode"}};
}

std::vector<std::pair<gsettingsKey, std::string>> desktopProxyOnValues(const std::string& host, int port) {
  const std::string quoted = "'" + host + "'";
  const std::string portText = std::to_string(port);
  std::vector<std::pair<gsettingsKey, std::string>> out;
  for (const gsettingsKey& key : desktopProxyKeys()) {
    if (key.key == "host") {
      out.emplace_back(key, quoted);
    } else if (key.key == "port") {
      out.emplace_back(key, portText);
    } else if (key.key == "ignore-hosts") {
      out.emplace_back(key, kDesktopIgnoreHosts);
    } else {
      // "mode" is the only key left at this point; a key added to desktopProxyKeys needs its own
      // branch above or it would be set to 'manual'.
      out.emplace_back(key, "'manual'");
    }
  }
  return out;
}

std::optional<invokingUser> pkexecInvokingUser() {
  // PKEXEC_UID is just an environment variable, so it is considered only when the process really
  // runs as root.
  if (::geteuid() != 0) return std::nullopt;
  const char* text = std::getenv("PKEXEC_UID");
  long long uid = 0;
  if (text == nullptr || !parseInt64(text, uid) || uid <= 0) return std::nullopt;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // pw_name points into the local buffer; the name is copied into the result before the buffer
  // goes away.
  return invokingUser{static_cast<unsigned>(uid), found->pw_name};
}

std::pair<std::string, std::vector<std::string>> gsettingsCommand(const std::optional<invokingUser>& user,
                                                                  std::vector<std::string> args) {
  // Without a user the command runs directly in the program's own session.
  if (!user) return {"gsettings", std::move(args)};
  const std::string runtime = "/run/user/" + std::to_string(user->uid);
  // A process started as root lacks the user's session variables, so env sets the runtime folder
  // and bus address that let gsettings reach the desktop. For uid 1000 the bus is
  // /run/user/1000/bus. "--" ends runuser's own options.
  std::vector<std::string> argv{"-u", user->name, "--", "env", "XDG_RUNTIME_DIR=" + runtime,
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus", "gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  return {"runuser", std::move(argv)};
}

std::string encodeSavedProxy(const std::vector<std::pair<gsettingsKey, std::string>>& values) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, value] : values) {
    list.push_back({{"schema", key.schema}, {"key", key.key}, {"value", value}});
  }
  return nlohmann::ordered_json{{"saved", list}}.dump(2) + "\n";
}

Result<std::vector<std::pair<gsettingsKey, std::string>>> decodeSavedProxy(std::string_view text) {
  // With exceptions turned off, broken JSON comes back as a discarded value, which the next line
  // tests.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("saved") || !doc["saved"].is_array()) {
    return fail("saved proxy settings are not readable");
  }
  std::vector<std::pair<gsettingsKey, std::string>> out;
  const auto known = desktopProxyKeys();
  // One bad entry rejects the whole file, so restoring never starts from a partly decoded list.
  for (const auto& entry : doc["saved"]) {
    if (!entry.is_object() || !entry.contains("schema") || !entry.contains("key") || !entry.contains("value") ||
        !entry["schema"].is_string() || !entry["key"].is_string() || !entry["value"].is_string()) {
      return fail("saved proxy settings are not readable");
    }
    gsettingsKey key{entry["schema"].get<std::string>(), entry["key"].get<std::string>()};
    // Only the keys this program changes are ever written back.
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return fail("saved proxy settings name an unknown key");
    }
    out.emplace_back(std::move(key), entry["value"].get<std::string>());
  }
  return out;
}

gsettingsProxy::gsettingsProxy(CommandRunner& runner, std::filesystem::path savedFile,
                               std::optional<invokingUser> user)
    : runner_(runner), savedFile_(std::move(savedFile)), user_(std::move(user)) {}

Result<std::string> gsettingsProxy::get(const gsettingsKey& key) {
  auto [program, args] = gsettingsCommand(user_, {"get", key.schema, key.key});
  // Error output is kept out of the capture because the text returned is stored as the user's
  // value and later written back.
  auto out = runner_.run(program, args, CommandOptions{.captureStderr = false});
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

Result<void> gsettingsProxy::set(const gsettingsKey& key, const std::string& value) {
  auto [program, args] = gsettingsCommand(user_, {"set", key.schema, key.key, value});
  auto out = runner_.run(program, args);
  if (!out) return fail(out.error());
  return {};
}

// The address is "host:port". Nothing is changed on the desktop until the port has parsed and the
// old values are on disk.
Result<void> gsettingsProxy::setSystemProxy(const std::string& address, bool on) {
  if (!on) return restoreSaved();
  if (address.empty()) return fail("proxy address is empty");
  const size_t colon = address.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || !parseInt64(std::string_view(address).substr(colon + 1), port)) {
    return failf("proxy address {} has no port", address);
  }
  std::error_code ec;
  // A file already there holds the user's values from before an earlier
  // switch-on that was never undone: those are the ones to keep.
  if (!std::filesystem::exists(savedFile_, ec)) {
    std::vector<std::pair<gsettingsKey, std::string>> current;
    // All keys are read before anything is written, so a failed read leaves both desktop and disk
    // as they were.
    for (const gsettingsKey& key : desktopProxyKeys()) {
      auto value = get(key);
      if (!value) return wrapFail("could not read the desktop proxy settings: %w", value.error());
      current.emplace_back(key, *value);
    }
    std::filesystem::create_directories(savedFile_.parent_path(), ec);
    // Must come before the first set: if the program dies halfway through the changes, the file is
    // already there for restoreLeftover. Mode 0600 keeps it readable by its owner only.
    if (auto kept = replaceFileAtomically(savedFile_, encodeSavedProxy(current), 0600); !kept) {
      return wrapFail("could not keep the desktop proxy settings: %w", kept.error());
    }
  }
  // A failure here leaves some keys changed and the file in place, so switching off afterwards
  // still restores everything.
  for (const auto& [key, value] : desktopProxyOnValues(address.substr(0, colon), static_cast<int>(port))) {
    if (auto written = set(key, value); !written) return written;
  }
  return {};
}

Result<void> gsettingsProxy::restoreSaved() {
  std::error_code ec;
  // Without kept values only the mode is touched; the host and port keys stay as they are.
  if (!std::filesystem::exists(savedFile_, ec)) return set({schemaOf(""), "mode"}, "'none'");
  const std::string text = readFile(savedFile_, ec);
  if (ec) return failf("could not read {}: {}", savedFile_.string(), ec.message());
  auto saved = decodeSavedProxy(text);
  if (!saved) {
    // A damaged file cannot be written back; switching the proxy off is the
    // one safe thing left.
    writeLogf("system proxy: {} ({}); switching the desktop proxy off instead", saved.error(), savedFile_.string());
    // The file goes only after the mode was set; if that fails it stays, and the next attempt
    // comes through here again.
    if (auto off = set({schemaOf(""), "mode"}, "'none'"); !off) return off;
    std::filesystem::remove(savedFile_, ec);
    return {};
  }
  for (const auto& [key, value] : *saved) {
    // Stops at the first failure with the file still present. Writing the same values twice does
    // no harm, so a later call can simply start from the first key.
    if (auto written = set(key, value); !written) return written;
  }
  std::filesystem::remove(savedFile_, ec);
  return {};
}

// True means values were found and written back, or that a damaged file led to the proxy being
// switched off.
Result<bool> gsettingsProxy::restoreLeftover() {
  std::error_code ec;
  if (!std::filesystem::exists(savedFile_, ec)) return false;
  if (auto restored = restoreSaved(); !restored) return fail(restored.error());
  return true;
}

std::optional<std::filesystem::path> savedSystemProxyFile() {
  auto root = userConfigRoot();
  if (!root) return std::nullopt;
  return *root / kAppFolderName / "system-proxy-saved.json";
}

Result<bool> restoreLeftSystemProxy(CommandRunner& runner) {
  auto file = savedSystemProxyFile();
  std::error_code ec;
  // When gsettings is absent the file is left alone, so a later start that finds the tool can
  // still restore it.
  if (!file || !std::filesystem::exists(*file, ec) || !onPath("gsettings")) return false;
  return gsettingsProxy(runner, *file, pkexecInvokingUser()).restoreLeftover();
}

std::unique_ptr<SystemProxy> makeDesktopSystemProxy(CommandRunner& runner) {
  auto file = savedSystemProxyFile();
  // Without a config folder there is nowhere to keep the user's values, so the desktop setting is
  // not offered even if gsettings is installed.
  if (!file || !onPath("gsettings")) return std::make_unique<unsupportedSystemProxy>();
  return std::make_unique<gsettingsProxy>(runner, *file, pkexecInvokingUser());
}

}  // namespace korvane
