#include "app/client_main.h"

#include <cstdio>

#include "app/command_line.h"
#include "app/platform.h"
#include "common/log.h"
#include "common/task.h"
#include "common/version.h"

namespace korvane {

namespace {

// A diagnostic mode that this build does not contain yet: say so plainly.
int modeUnavailable(const char* flag) {
  std::fprintf(stderr, "korvane: %s is not available in this build\n", flag);
  return 2;
}

int runDesktop(const CommandLine& flags, const std::vector<std::string>& args) {
  (void)flags;
  initLogFile();
  writeLog(fmt::format("boot: KorVane Cloud {} starting (args: {})", kClientVersion,
                       maskedArgumentList(args)));
  std::fprintf(stderr, "korvane: the desktop client is not available in this build\n");
  writeLog("application exited");
  closeLogFile();
  return 0;
}

}  // namespace

int runClient(const std::vector<std::string>& args) {
  ParsedCommandLine parsed = parseCommandLine(args);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::kHelp:
      std::fputs(parsed.usage.c_str(), stderr);
      return 0;
    case ParsedCommandLine::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), parsed.usage.c_str());
      return 2;
    case ParsedCommandLine::Outcome::kOk:
      break;
  }
  const CommandLine& flags = parsed.flags;
  if (flags.version) {
    std::fputs(versionLine().c_str(), stdout);
    return 0;
  }
  if (flags.selftest) return modeUnavailable("-selftest");
  if (flags.probe) return modeUnavailable("-probe");
  if (flags.loop > 0) return modeUnavailable("-loop");

  setMessageBox(makePlatformMessageBox());
  return runMainGuarded([&] { return runDesktop(flags, args); });
}

}  // namespace korvane
