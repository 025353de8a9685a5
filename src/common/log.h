// The process-wide plain-text log file (korvane.log in the configuration folder).
//
// writeLog is safe from any thread at any time; before the file is opened and
// after it is closed every call is a silent no-op.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korvane {

inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;

// Opens <config root>/KorVane/korvane.log, rotating a file larger than
// kLogRotateBytes to korvane.log.old first, and writes "log file opened".
// Without a usable folder or file the process simply runs without a log.
void initLogFile();
// The same with an explicit folder (tests, and callers that know the folder).
void initLogFileIn(const std::filesystem::path& folder);
void closeLogFile();

// Appends "YYYY-MM-DD HH:MM:SS text\n" in one write.
void writeLog(std::string_view text);
template <typename... Args>
void writeLogf(fmt::format_string<Args...> format, Args&&... args) {
  writeLog(fmt::format(format, std::forward<Args>(args)...));
}

// The path that message boxes name: the open log file, or "(unknown)" joined
// with "korvane.log" when no log file is open.
std::string logPathForMessages();

}  // namespace korvane
