// The set-up both -probe and -loop share: the server address, one connected
// UDP socket per -paths entry, and the handshake over them. Every failure is
// printed here as one line; the caller only returns the exit code.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "bond/handshake.h"
#include "bond/path_state.h"
#include "diag/probe.h"

namespace korvane {

enum class diagMode { probe, loop };

struct diagLinks {
  std::vector<std::shared_ptr<pathState>> paths;
  handshake hs;
  uint8_t slot = 0;
};

// The links and the handshake, or the exit code to end with (1 or 2) after
// the line that says why has been printed.
struct diagSetup {
  std::optional<diagLinks> links;
  int exitCode = 0;
};

diagSetup setUpDiagLinks(diagMode mode, const diagTarget& target, std::FILE* out);

// The non-empty -paths entries, trimmed, in order.
std::vector<std::string> diagPathEntries(const std::string& paths);

}  // namespace korvane
