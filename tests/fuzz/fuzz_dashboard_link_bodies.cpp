// The request bodies of the link, app-rule and link-test endpoints, and the
// configuration changes made from them: no input crashes a decoder, and the
// changes keep their promises (ids unique, at most 64 rules, every kept rule
// trimmed and pinned to -1 or a configured link).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "common/strings.h"
#include "dashboard/link_requests.h"

namespace {

korvane::Config threeLinks() {
  korvane::Config c;
  c.Paths.emplace();
  for (int64_t id = 1; id <= 3; ++id) {
    korvane::PathConfig link;
    link.ID = id;
    link.LocalIP = "10.0.0." + std::to_string(id);
    link.Enabled = true;
    c.Paths->push_back(link);
  }
  c.AppRules = {{"a", 1}, {"b", 2}};
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const Config base = threeLinks();

  if (auto add = decodeAddLink(body)) {
    if (auto added = withAddedLink(base, *add)) {
      std::set<int64_t> ids;
      for (const auto& link : *added->Paths) ids.insert(link.ID);
      if (ids.size() != added->Paths->size() || added->Paths->size() > kMaxLinks) __builtin_trap();
    }
  }
  if (auto id = decodeLinkId(body)) {
    const Config removed = withoutLink(base, *id);
    for (const auto& rule : removed.AppRules) {
      if (rule.PathID == *id) __builtin_trap();
    }
  }
  if (auto toggle = decodeToggle(body)) (void)withLinkEnabled(base, toggle->id, toggle->enabled);
  if (auto order = decodeOrder(body)) {
    const Config ordered = withLinkOrder(base, *order);
    if (ordered.Paths->size() != base.Paths->size()) __builtin_trap();
    for (size_t i = 0; i < ordered.Paths->size(); ++i) {
      if ((*ordered.Paths)[i].Priority != static_cast<int64_t>(i)) __builtin_trap();
    }
  }
  if (auto rules = decodeRules(body)) {
    const auto kept = keptAppRules(base, *rules);
    if (kept.size() > kMaxAppRules) __builtin_trap();
    for (const auto& rule : kept) {
      if (rule.Match.empty() || rule.Match != toLowerAscii(trimSpace(rule.Match))) __builtin_trap();
      if (rule.PathID != -1 && (rule.PathID < 1 || rule.PathID > 3)) __builtin_trap();
    }
  }
  if (auto target = decodeLinkTestBody(body); target && size > kLinkTestBodyLimit) __builtin_trap();
  return 0;
}
