/*
 * Decodes request bodies into typed records and works out changed copies of a configuration. The
 * decode functions all start at requestObject and then read their fields by key; the readers write
 * to their output just on success, so a record's initial values survive absent keys and nulls, and
 * the first error ends the decode. The second half takes a configuration by const reference and
 * returns a modified copy, which leaves storing it, and any locking around that, to the caller. No
 * state is kept between calls.
 */
#include "dashboard/link_requests.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "dashboard/reply.h"

namespace korvane {

namespace {

// The decoder's own account of a body that is not JSON.
Error syntaxError(std::string_view body) {
  // Called once decodeBody has already failed: the value is parsed a second time to get hold of
  // the exception, whose text says what is wrong.
  auto value = firstJsonValue(body);
  if (!value) return value.error();
  try {
    const auto parsed = nlohmann::json::parse(*value);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    std::string text = e.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string::npos) {
      text.erase(0, end + 2);
    }
    return Error(text);
  }
  // Reached when this second parse succeeds although decodeBody refused the body.
  return Error("invalid JSON value");
}

// The request object: an object, or null (every field at zero).
Result<nlohmann::json> requestObject(std::string_view body) {
  auto value = decodeBody(body);
  if (!value) return fail(syntaxError(body));
  // An empty object makes each later field lookup come back absent, so null needs no special case
  // in the decoders.
  if (value->is_null()) return nlohmann::json::object();
  if (!value->is_object()) return failf("cannot unmarshal {} into the request object", value->type_name());
  return std::move(*value);
}

Result<void> readInt(const nlohmann::json& object, std::string_view key, int64_t& out) {
  const nlohmann::json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  // A number written with a fraction or exponent, such as 3.0, is stored as floating point and
  // fails here even when its value is whole.
  if (v->is_number_integer()) {
    // The library holds non-negative parsed integers as unsigned. Without this test
    // 9223372036854775808, one above INT64_MAX, would turn into a negative number in the
    // conversion below.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return failf("value of \"{}\" overflows an integer", key);
    }
    out = v->get<int64_t>();
    return {};
  }
  return failf("cannot unmarshal {} into \"{}\" of type integer", v->type_name(), key);
}

Result<void> readText(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return failf("cannot unmarshal {} into \"{}\" of type string", v->type_name(), key);
  out = v->get<std::string>();
  return {};
}

Result<void> readBool(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return failf("cannot unmarshal {} into \"{}\" of type bool", v->type_name(), key);
  out = v->get<bool>();
  return {};
}

// A JSON array at `key`; null or absent is an empty list.
Result<const nlohmann::json*> readArray(const nlohmann::json& object, std::string_view key) {
  // The result points into `object` and is no copy, so the caller has to keep the parsed object
  // alive while it walks the array.
  const nlohmann::json* v = findKey(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_array()) return failf("cannot unmarshal {} into \"{}\" of type array", v->type_name(), key);
  return v;
}

}  // namespace

Result<addLinkRequest> decodeAddLink(std::string_view body) {
  auto object = requestObject(body);
  if (!object) return std::unexpected(object.error());
  addLinkRequest r;
  // All five reads run, left to right, before the loop looks at the first result. With several bad
  // fields the error reported is therefore the earliest in this list, and the partly filled record
  // is dropped.
  for (auto read : {readText(*object, "name", r.name), readText(*object, "kind", r.kind),
                    readText(*object, "local_ip", r.localIP), readText(*object, "gateway", r.gateway),
                    readInt(*object, "ifindex", r.ifIndex)}) {
    if (!read) return std::unexpected(read.error());
  }
  return r;
}

Result<int64_t> decodeLinkId(std::string_view body) {
  auto object = requestObject(body);
  if (!object) return std::unexpected(object.error());
  // A body without "id" is no error: it yields 0, which then matches just a link whose ID is 0.
  int64_t id = 0;
  if (auto read = readInt(*object, "id", id); !read) return std::unexpected(read.error());
  return id;
}

Result<toggleRequest> decodeToggle(std::string_view body) {
  auto object = requestObject(body);
  if (!object) return std::unexpected(object.error());
  toggleRequest r;
  if (auto read = readInt(*object, "id", r.id); !read) return std::unexpected(read.error());
  if (auto read = readBool(*object, "enabled", r.enabled); !read) return std::unexpected(read.error());
  return r;
}

Result<std::vector<int64_t>> decodeOrder(std::string_view body) {
  auto object = requestObject(body);
  if (!object) return std::unexpected(object.error());
  auto array = readArray(*object, "order");
  if (!array) return std::unexpected(array.error());
  std::vector<int64_t> order;
  if (*array == nullptr) return order;
  for (const auto& item : **array) {
    int64_t id = 0;
    // readInt looks a value up by key, so each element is wrapped as {"order": item} to get the
    // same type and overflow checks. A null element comes out as 0.
    const nlohmann::json wrapper{{"order", item}};
    if (auto read = readInt(wrapper, "order", id); !read) return std::unexpected(read.error());
    order.push_back(id);
  }
  return order;
}

Result<std::vector<AppRule>> decodeRules(std::string_view body) {
  auto object = requestObject(body);
  if (!object) return std::unexpected(object.error());
  auto array = readArray(*object, "rules");
  if (!array) return std::unexpected(array.error());
  std::vector<AppRule> rules;
  if (*array == nullptr) return rules;
  for (const auto& item : **array) {
    AppRule rule;
    // A null element still adds a rule, with its fields as AppRule initialises them; keptAppRules
    // decides later whether it stays.
    if (!item.is_null()) {
      if (!item.is_object()) return failf("cannot unmarshal {} into a rule object", item.type_name());
      if (auto read = readText(item, "match", rule.Match); !read) return std::unexpected(read.error());
      if (auto read = readInt(item, "path_id", rule.PathID); !read) return std::unexpected(read.error());
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

Result<std::string> decodeLinkTestBody(std::string_view body) {
  // Checked before any parsing, so an oversized body costs no decoding. Exactly kLinkTestBodyLimit
  // bytes still pass.
  if (body.size() > kLinkTestBodyLimit) return fail("http: request body too large");
  auto object = requestObject(body);
  if (!object) return std::unexpected(object.error());
  std::string target;
  if (auto read = readText(*object, "target", target); !read) return std::unexpected(read.error());
  return target;
}

std::vector<PathConfig> linksOf(const Config& config) { return config.Paths.value_or(std::vector<PathConfig>{}); }

Result<Config> withAddedLink(const Config& config, const addLinkRequest& request) {
  std::vector<PathConfig> links = linksOf(config);
  if (links.size() > kMaxLinks - 1) return fail("maximum 8 links");
  for (const PathConfig& link : links) {
    // The addresses are compared as text, and disabled links count as well.
    if (link.LocalIP == request.localIP) return fail("this adapter is already in use");
  }
  int64_t id = 1;
  if (!links.empty()) {
    // Starts from an existing ID and not from 0, so the result is the true maximum. IDs 1, 2 and 5
    // give 6, and gaps are not filled; with 5 removed first, the next ID would be 3.
    int64_t largest = links.front().ID;
    for (const PathConfig& link : links) largest = std::max(largest, link.ID);
    id = largest + 1;
  }
  PathConfig link;
  link.ID = id;
  link.Name = request.name;
  link.Kind = request.kind;
  link.LocalIP = request.localIP;
  link.Gateway = request.gateway;
  link.IfIndex = request.ifIndex;
  link.Enabled = true;
  // Taken before the push_back, so it equals the new link's index: with two links present the
  // third gets priority 2.
  link.Priority = static_cast<int64_t>(links.size());
  links.push_back(std::move(link));
  Config next = config;
  next.Paths = std::move(links);
  return next;
}

Config withoutLink(const Config& config, int64_t id) {
  Config next = config;
  if (!next.Paths) return next;
  const size_t before = next.Paths->size();
  std::erase_if(*next.Paths, [id](const PathConfig& link) { return link.ID == id; });
  // Rules go just when a link really went. keptAppRules accepts rules pinned to -1 without a
  // matching link, and a request to remove the unknown id -1 would otherwise wipe them all.
  if (next.Paths->size() != before) {
    std::erase_if(next.AppRules, [id](const AppRule& rule) { return rule.PathID == id; });
  }
  return next;
}

Config withLinkEnabled(const Config& config, int64_t id, bool enabled) {
  Config next = config;
  if (!next.Paths) return next;
  for (PathConfig& link : *next.Paths) {
    // An id that matches nothing gives back an equal copy, not an error.
    if (link.ID == id) link.Enabled = enabled;
  }
  return next;
}

Config withLinkOrder(const Config& config, const std::vector<int64_t>& order) {
  Config next = config;
  if (!next.Paths) return next;
  const std::vector<PathConfig>& current = *config.Paths;
  std::unordered_map<int64_t, size_t> index;  // id -> position (ids are unique)
  for (size_t i = 0; i < current.size(); ++i) index[current[i].ID] = i;
  std::vector<PathConfig> ordered;
  for (int64_t id : order) {
    auto found = index.find(id);
    if (found == index.end()) continue;
    ordered.push_back(current[found->second]);
    // Erasing does two jobs: a repeated id is no longer found, and what remains in the map marks
    // the links still to be appended. Links 1, 2, 3 with order 3, 9, 3 become 3, 1, 2 with
    // priorities 0, 1, 2.
    index.erase(found);
  }
  for (const PathConfig& link : current) {
    if (index.contains(link.ID)) ordered.push_back(link);
  }
  for (size_t i = 0; i < ordered.size(); ++i) ordered[i].Priority = static_cast<int64_t>(i);
  next.Paths = std::move(ordered);
  return next;
}

std::vector<AppRule> keptAppRules(const Config& config, const std::vector<AppRule>& submitted) {
  std::set<int64_t> ids;
  for (const PathConfig& link : linksOf(config)) ids.insert(link.ID);
  std::vector<AppRule> kept;
  for (const AppRule& rule : submitted) {
    // Normalised before the empty test, so a match of nothing but blanks is dropped too.
    std::string match = toLowerAscii(trimSpace(rule.Match));
    if (match.empty()) continue;
    // -1 is accepted without a link of that ID.
    if (rule.PathID != -1 && !ids.contains(rule.PathID)) continue;
    kept.push_back(AppRule{std::move(match), rule.PathID});
    // Counts kept rules, so dropped ones do not use up the limit. Duplicates are kept and do
    // count.
    if (kept.size() == kMaxAppRules) break;
  }
  return kept;
}

}  // namespace korvane
