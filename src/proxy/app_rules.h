// App-focus rules: which link a program's traffic is pinned to.
//
// A rule pairs a match text with a link id, or with -1 for "no particular
// link". Rules are tried in order; the first one whose match text selects the
// program decides, unless the link it names cannot be used, in which case the
// next matching rule is tried. These functions are pure and thread-safe; the
// port-to-program lookup is passed in, so they run per packet without
// touching the system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/config_model.h"

namespace korvane {

class pathState;

// Whether `match` selects the executable file name `executable`: both
// lower-cased, the match text trimmed; an empty match never matches;
// otherwise equal, or contained anywhere in the executable name. A match text
// holding a folder path never matches, since the name has no folders.
bool matchApp(std::string_view executable, std::string_view match);

// The source port of an IPv4 TCP or UDP packet, read right after its IP
// header (whose length comes from the header itself). Nothing for a packet
// shorter than 20 bytes, another IP version or protocol, a header length
// below 20, or a packet too short to hold the two port fields.
std::optional<uint16_t> packetSourcePort(std::span<const uint8_t> packet);

// The rule walk shared by both modes. `pathFor(id)` gives the index of the
// first usable link with that id, or -1. A matching rule with PathID -1 ends
// the walk with -1; a matching rule whose link is not usable lets the walk go
// on; no match gives -1.
template <typename PathFor>
int pickRulePath(std::string_view executable, const std::vector<AppRule>& rules, PathFor&& pathFor) {
  if (executable.empty()) return -1;
  for (const AppRule& rule : rules) {
    if (rule.Match.empty() || !matchApp(executable, rule.Match)) continue;
    if (rule.PathID == -1) return -1;
    const int index = pathFor(rule.PathID);
    if (index >= 0) return index;
  }
  return -1;
}

// Bond mode: the index of the session path that `packet` must use, or -1 for
// the scheduler. `exeForPort` maps a local port to its program ("" unknown);
// it is called at most once and must not block. A link qualifies when its id
// matches, it is enabled and alive at `nowUnixNanos`.
template <typename ExeForPort>
int routeApp(const std::vector<std::shared_ptr<pathState>>& paths, const std::vector<AppRule>& rules,
             std::span<const uint8_t> packet, ExeForPort&& exeForPort, int64_t nowUnixNanos);

// Proxy mode's rule walk over the proxy's configured links: a link qualifies
// when its id matches and it is enabled (no liveness test).
int ruleLinkIndex(std::string_view executable, const std::vector<AppRule>& rules,
                  const std::vector<PathConfig>& links);

}  // namespace korvane

#include "proxy/app_rules_inl.h"
