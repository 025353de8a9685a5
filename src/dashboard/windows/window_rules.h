// The Windows window rules that need no Windows API: where the app-mode
// browsers are looked for, where the window's profile lives, which top-level
// window is the dashboard, and the close question's flags. The calls that use
// them (EnumWindows, CreateProcessW, MessageBoxW) live in the *_win.cpp files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::windows {

// Reads an environment variable; nullopt when it is unset.
using envLookup = std::function<std::optional<std::string>(const char* name)>;

// The four browser candidates, in the order to try them: Edge under
// ProgramFiles(x86), Edge under ProgramFiles, Chrome under ProgramFiles,
// Chrome under ProgramFiles(x86). An unset variable gives an empty prefix.
std::vector<std::string> browserCandidates(const envLookup& env);

// LOCALAPPDATA, then "Korvane", then "jendela".
std::string profileFolder(const envLookup& env);

// Whether a top-level window is the dashboard: visible, a title of 1 to 512
// characters (`titleLength` as the system counts them), which trimmed and in
// lower case contains "korvane cloud".
bool isDashboardTitle(bool visible, int titleLength, std::string_view title);

// The close question: Yes/No, warning icon, No as default, topmost.
inline constexpr unsigned kCloseQuestionFlags = 0x4 | 0x30 | 0x100 | 0x40000;  // 0x40134
inline constexpr int kAnswerYes = 6;
inline constexpr unsigned kCloseMessage = 0x10;  // WM_CLOSE, posted with both parameters 0

}  // namespace korvane::windows
