/*
 * Turns the process arguments into one run of the client and its exit code. The parse result is
 * settled first: help and errors return at once, and only a clean parse reaches the flags. Of the
 * modes that follow, the first match wins, in the order version, self-test, probe, loop, so
 * -version with -probe prints the version and contacts no server. With none of them chosen, the
 * desktop start-up runs inside runMainGuarded.
 */
#include "app/client_main.h"

#include <cstdio>

#include "app/command_line.h"
#include "app/desktop.h"
#include "app/platform.h"
#include "common/log.h"
#include "common/task.h"
#include "common/version.h"
#include "diag/probe.h"
#include "diag/selftest.h"

namespace korvane {

namespace {

// Passes no gate, so the start-up uses its default, shippedVersionGate().
int runDesktop(const CommandLine& flags, const std::vector<std::string>& args) {
  return runDesktopStartup(flags, args);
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
  if (flags.selftest) return runSelfTest();
  const diagTarget target{flags.server, flags.port, flags.psk, flags.slot, flags.paths};
  if (flags.probe) return runProbe(target);
  // A count of zero or below, such as -loop -5, selects no test and goes on to the desktop.
  if (flags.loop > 0) return runLoop(target, flags.loop, flags.drop, flags.fec);

  setMessageBox(makePlatformMessageBox());
  // The raw arguments travel beside the parsed flags because the elevation step tests whether the
  // list is empty and repeats it for the elevated copy.
  return runMainGuarded([&] { return runDesktop(flags, args); });
}

}  // namespace korvane
