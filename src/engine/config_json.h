// The JSON form of Config: the exact text the configuration file and the
// dashboard use, and the decoding rules that existing files rely on.
//
// Encoding writes keys in field order, "paths" as null when the record has no
// link list and [] when the list is empty, leaves "app_rules" out when there
// are no rules, and escapes <, > and & (and U+2028, U+2029) as \u sequences.
//
// Decoding fills a default record: absent keys keep the defaults, unknown keys
// are skipped, key names match exactly or else without regard to case, null
// leaves a scalar alone and clears a list. Any syntax error or value of the
// wrong JSON type fails the whole decode. Invalid UTF-8 inside strings becomes
// U+FFFD instead of failing. All functions are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/config_model.h"

namespace korvane {

// Appends `text` as a quoted JSON string.
void appendJsonString(std::string& out, std::string_view text);

// The record as JSON. With `indent` every key is on its own line and nested
// values are indented by two spaces per level; no line feed follows the
// closing brace. Without it the text is compact.
std::string marshalConfig(const Config& config, bool indent);

// Decodes `text` into `into` (which holds the defaults or earlier values).
// False on a syntax error or a wrong type; `into` is then unspecified.
bool unmarshalConfig(std::string_view text, Config& into);

}  // namespace korvane
