/*
 * Turns the version check's verdict into a yes or no for start-up. An empty host passes without
 * the check being called. Otherwise any error refuses the start, a failed fetch as much as a
 * version mismatch.
 */
#include "app/startup_gate.h"

#include "app/version_gate.h"
#include "common/log.h"
#include "common/notify.h"

namespace korvane {

versionGateSetup shippedVersionGate() {
  return {.host = configuredVersionHost(), .check = checkOfficialVersion};
}

bool passVersionGate(const versionGateSetup& gate) {
  if (gate.host.empty()) {
    // A build made without a publisher's site has nowhere to ask.
    writeLog("boot: official version check disabled in this build");
    return true;
  }
  const versionGateResult verdict = gate.check();
  if (!verdict.error) {
    writeLog("boot: official version check passed via " + gate.host);
    return true;
  }
  writeLog("boot: official version check blocked startup: " + verdict.error->text());
  // Only a mismatch carries a record; after any other error the URL is empty and the host's root
  // page is offered.
  const std::string download =
      verdict.record.URL.empty() ? downloadPageRoot(gate.host) : verdict.record.URL;
  notifyError("KorVane Cloud update required",
              "KorVane Cloud cannot be used until the version check succeeds and the current "
              "required version is installed.\n\n" +
                  verdict.error->text() + "\n\nDownload the latest version from:\n" + download);
  return false;
}

}  // namespace korvane
