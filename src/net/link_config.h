// One uplink as the user set it up: the settings of a link that the network
// layer needs to route and pin its traffic. Part of the persisted settings
// (engine/config_model.h); field order is the key order in config.json.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

struct PathConfig {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;  // "lan", "wifi", "usb" or "bt"
  std::string LocalIP;
  std::string Gateway;
  int64_t IfIndex = 0;
  bool Enabled = false;
  int64_t Priority = 0;

  bool operator==(const PathConfig&) const = default;
};

}  // namespace korvane
