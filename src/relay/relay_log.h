// The relay's log: one line per event, "YYYY-MM-DD HH:MM:SS text", to the file
// the operator names (appended, mode 0600) or to standard error.
//
// Thread-safe; every line is one write(2), so lines of concurrent writers
// never interleave. Never pass secrets (the PSK, keys) to it.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"

namespace korvane {

// Opens `path` for appending; an empty path logs to standard error. A second
// call replaces the first sink.
Result<void> openRelayLog(const std::string& path);
void closeRelayLog();

void relayLog(std::string_view text);
template <typename... Args>
void relayLogf(fmt::format_string<Args...> format, Args&&... args) {
  relayLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace korvane
