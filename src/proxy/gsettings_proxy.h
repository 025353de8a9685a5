// The desktop proxy setting on Linux: GNOME's org.gnome.system.proxy keys,
// written with the gsettings tool through the command runner (an argument
// list, never a shell).
//
// Switching on first keeps the user's own values of every key it changes in
// a small file in the config folder (written atomically), then points http,
// https and socks at the local proxy with mode "manual" and an ignore list
// that keeps local and private addresses away from the proxy. Switching off
// writes the kept values back and removes the file; without a file it only
// sets mode "none". A file left by a crash is restored at the next start-up
// (restoreLeftover), so the desktop is never left pointing at a proxy that
// is gone.
//
// When the program runs elevated through pkexec, the settings belong to the
// user who asked for it: gsettings then runs as that user on that user's
// session bus, never as root.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/command_runner.h"
#include "proxy/system_proxy.h"

namespace korvane {

struct gsettingsKey {
  std::string schema;
  std::string key;
  bool operator==(const gsettingsKey&) const = default;
};

// The keys switching on changes, in the order they are written back ("mode"
// last, so the desktop switches only once everything else is in place).
std::vector<gsettingsKey> desktopProxyKeys();

// The values (GVariant text) that point the desktop at host:port, same order.
std::vector<std::pair<gsettingsKey, std::string>> desktopProxyOnValues(const std::string& host, int port);

// localhost, 127.0.0.0/8, ::1 and the private ranges the proxy must not see.
inline constexpr const char* kDesktopIgnoreHosts =
    "['localhost', '127.0.0.0/8', '::1', '10.0.0.0/8', '192.168.0.0/16', '172.16.0.0/16', "
    "'172.17.0.0/16', '172.18.0.0/16']";

// The user who started an elevated copy of the program.
struct invokingUser {
  unsigned uid = 0;
  std::string name;
};

// The user who ran pkexec when this process runs as root for them, else nullopt.
std::optional<invokingUser> pkexecInvokingUser();

// The program and arguments that run `gsettings args...`, as `user` on the
// user's session bus when given.
std::pair<std::string, std::vector<std::string>> gsettingsCommand(const std::optional<invokingUser>& user,
                                                                  std::vector<std::string> args);

// The kept values as file text and back.
std::string encodeSavedProxy(const std::vector<std::pair<gsettingsKey, std::string>>& values);
Result<std::vector<std::pair<gsettingsKey, std::string>>> decodeSavedProxy(std::string_view text);

class gsettingsProxy : public SystemProxy {
 public:
  // `savedFile` holds the user's values while the proxy is switched on.
  gsettingsProxy(CommandRunner& runner, std::filesystem::path savedFile, std::optional<invokingUser> user);

  Result<void> setSystemProxy(const std::string& address, bool on) override;

  // Writes back values left by a run that ended without switching off;
  // true when there were any. Call only while holding the instance lock.
  Result<bool> restoreLeftover();

 private:
  Result<std::string> get(const gsettingsKey& key);
  Result<void> set(const gsettingsKey& key, const std::string& value);
  Result<void> restoreSaved();

  CommandRunner& runner_;
  const std::filesystem::path savedFile_;
  const std::optional<invokingUser> user_;
};

// The file the user's values are kept in: <config folder>/KorVane/system-proxy-saved.json.
std::optional<std::filesystem::path> savedSystemProxyFile();

// Restores the values a run that ended without switching off left behind
// (see gsettingsProxy::restoreLeftover); false when there were none or the
// desktop has no gsettings. Only for the holder of the instance lock.
Result<bool> restoreLeftSystemProxy(CommandRunner& runner);

// gsettings when it is installed (found on PATH), else a switch that reports
// errSystemProxyUnsupported.
std::unique_ptr<SystemProxy> makeDesktopSystemProxy(CommandRunner& runner);

}  // namespace korvane
