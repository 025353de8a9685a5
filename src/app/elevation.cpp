/*
 * Decides whether the desktop start-up must relaunch with administrator rights, leaving the
 * isAdmin query until the mode and the arguments call for it.
 */
#include "app/elevation.h"

namespace korvane {

bool elevationNeeded(const Config& merged, const CommandLine& flags,
                     const std::vector<std::string>& args, const std::function<bool()>& isAdmin) {
  if (merged.Mode == "proxy") return false;
  // Starting with only -server given asks for nothing, so the result is false even when the merged
  // mode is bond.
  const bool asksForBond = args.empty() || flags.autoConnect || (flags.modeGiven && !flags.mode.empty());
  if (!asksForBond) return false;
  return !isAdmin();
}

}  // namespace korvane
