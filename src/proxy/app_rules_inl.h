// The template body of routeApp (app_rules.h), kept apart so the header reads
// as a contract.
#pragma once

#include "bond/path_state.h"

namespace korvane {

template <typename ExeForPort>
int routeApp(const std::vector<std::shared_ptr<pathState>>& paths, const std::vector<AppRule>& rules,
             std::span<const uint8_t> packet, ExeForPort&& exeForPort, int64_t nowUnixNanos) {
  if (rules.empty()) return -1;
  const std::optional<uint16_t> port = packetSourcePort(packet);
  if (!port) return -1;
  const std::string executable = exeForPort(*port);
  return pickRulePath(executable, rules, [&](int64_t id) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const pathState& link = *paths[i];
      if (link.ID == id && link.Enabled && link.alive(nowUnixNanos)) return static_cast<int>(i);
    }
    return -1;
  });
}

}  // namespace korvane
