/*
 * Builds the browser and profile paths from environment values and judges window titles, using
 * only its arguments, so the rules can run without a Windows desktop.
 */
#include "dashboard/windows/window_rules.h"

#include "common/strings.h"

namespace korvane::windows {

namespace {

std::string prefix(const envLookup& env, const char* name) { return env(name).value_or(""); }

}  // namespace

// The paths are not checked for existence here; that is left to the caller.
std::vector<std::string> browserCandidates(const envLookup& env) {
  const std::string x86 = prefix(env, "ProgramFiles(x86)");
  const std::string native = prefix(env, "ProgramFiles");
  return {
      x86 + "\\Microsoft\\Edge\\Application\\msedge.exe",
      native + "\\Microsoft\\Edge\\Application\\msedge.exe",
      native + "\\Google\\Chrome\\Application\\chrome.exe",
      x86 + "\\Google\\Chrome\\Application\\chrome.exe",
  };
}

std::string profileFolder(const envLookup& env) { return prefix(env, "LOCALAPPDATA") + "\\Korvane\\jendela"; }

bool isDashboardTitle(bool visible, int titleLength, std::string_view title) {
  // Hidden windows and lengths such as 0 or 513 are rejected before the title is copied and
  // searched.
  if (!visible || titleLength < 1 || titleLength > 512) return false;
  return toLowerAscii(trimSpace(title)).find("korvane cloud") != std::string::npos;
}

}  // namespace korvane::windows
