// The persisted settings: Config with its links (PathConfig, net/link_config.h)
// and app-focus rules (AppRule). Field order is the key order of config.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/link_config.h"

namespace korvane {

inline constexpr int64_t kDefaultServerPort = 47823;
inline constexpr int64_t kDefaultSlot = 2;
inline constexpr int64_t kDefaultMTU = 1280;
inline constexpr int64_t kDefaultProxyListen = 7789;
inline constexpr const char* kDefaultFEC = "10:1";
inline constexpr size_t kMaxLinks = 8;

struct AppRule {
  std::string Match;
  int64_t PathID = 0;

  bool operator==(const AppRule&) const = default;
};

struct Config {
  std::string Server;
  int64_t Port = kDefaultServerPort;
  std::string PSK;  // always the plain text in memory
  int64_t Slot = kDefaultSlot;
  std::string FEC = kDefaultFEC;
  int64_t MTU = kDefaultMTU;
  std::string Strategy = "auto";
  std::string Mode = "bond";
  bool ProxyDirect = true;
  int64_t ProxyPort = 0;
  int64_t ProxyListen = kDefaultProxyListen;
  bool SystemProxy = true;
  bool BondFallbackProxy = true;
  bool AutoConnect = false;
  bool AutoStop = true;
  // Absent (written as null) versus present and possibly empty (written as []).
  std::optional<std::vector<PathConfig>> Paths;
  std::vector<AppRule> AppRules;

  bool operator==(const Config&) const = default;
};

}  // namespace korvane
