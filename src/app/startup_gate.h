// Start-up step 2: the required-version gate with its log lines and the
// "update required" box. A refused start ends before anything else starts.
#pragma once

#include <functional>
#include <string>

#include "app/version_document.h"

namespace korvane {

struct versionGateSetup {
  std::string host;  // the version host; "" when the build has none (no check)
  std::function<versionGateResult()> check;
};

// The configured version host with the check against the system trust store.
versionGateSetup shippedVersionGate();

// Runs the check and writes its "boot: " line; on refusal shows the box titled
// "KorVane Cloud update required" (its text ends with the download link).
// Returns true when start-up may go on.
bool passVersionGate(const versionGateSetup& gate);

}  // namespace korvane
