// The request bodies of the link, app-rule and link-test endpoints, and the
// configuration changes the link endpoints make. Decoding follows the other
// request records: the first JSON value of the body, keys matched exactly or
// else without regard to case, unknown keys ignored, null leaving a field at
// its zero value, and a value of the wrong type failing the whole decode.
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/config_model.h"

namespace korvane {

inline constexpr size_t kMaxAppRules = 64;
inline constexpr size_t kLinkTestBodyLimit = 2048;

// {"name", "kind", "local_ip", "gateway", "ifindex"}.
struct addLinkRequest {
  std::string name;
  std::string kind;
  std::string localIP;
  std::string gateway;
  int64_t ifIndex = 0;
};
Result<addLinkRequest> decodeAddLink(std::string_view body);
// {"id"}.
Result<int64_t> decodeLinkId(std::string_view body);
// {"id", "enabled"}; an absent "enabled" is false.
struct toggleRequest {
  int64_t id = 0;
  bool enabled = false;
};
Result<toggleRequest> decodeToggle(std::string_view body);
// {"order": [ids]}.
Result<std::vector<int64_t>> decodeOrder(std::string_view body);
// {"rules": [{"match", "path_id"}]}; the error text is the decoder's.
Result<std::vector<AppRule>> decodeRules(std::string_view body);
// {"target"} of a body of at most kLinkTestBodyLimit bytes.
Result<std::string> decodeLinkTestBody(std::string_view body);

// The link list of `config` (empty when it has none).
std::vector<PathConfig> linksOf(const Config& config);

// The new link: id one above the largest (1 for the first), enabled, last.
// Refused with the endpoint's texts when there are already 8 links or one
// with the same local address.
Result<Config> withAddedLink(const Config& config, const addLinkRequest& request);
// Without the link `id` (priorities kept), and without the app rules that
// pinned programs to it: those programs go back to the scheduler, and a later
// link that takes the same id does not inherit them.
Config withoutLink(const Config& config, int64_t id);
// Every link with `id` set to `enabled`.
Config withLinkEnabled(const Config& config, int64_t id, bool enabled);
// The links named by `order` first (unknown ids and repeats skipped), then the
// rest in their current order; priorities renumbered from 0.
Config withLinkOrder(const Config& config, const std::vector<int64_t>& order);
// The submitted rules that are kept: match trimmed and lower-cased, not
// empty, and pinned to -1 or a configured link; at most the first 64.
std::vector<AppRule> keptAppRules(const Config& config, const std::vector<AppRule>& submitted);

}  // namespace korvane
