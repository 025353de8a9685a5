/*
 * Joins the fetch and the judgement of the version document into one verdict; a failed fetch or a
 * non-200 status gives an error with an empty record.
 */
#include "app/version_gate.h"

namespace korvane {

std::string configuredVersionHost() { return KORVANE_VERSION_HOST; }

versionGateResult checkOfficialVersion() {
  return checkOfficialVersionAt(versionEndpoint{.host = configuredVersionHost()});
}

versionGateResult checkOfficialVersionAt(const versionEndpoint& endpoint) {
  const auto deadline = std::chrono::steady_clock::now() + kVersionCheckLimit;
  auto answer = fetchVersionAnswer(endpoint, deadline);
  if (!answer) {
    return {{}, Error::wrap("could not verify required version at " + endpoint.host + ": %w",
                            answer.error())};
  }
  // The fetch counts any status as success, so this test keeps an error page from being decoded as
  // JSON.
  if (answer->status != 200) {
    return {{}, Error(endpoint.host + " version check returned HTTP " + answer->statusLine)};
  }
  return judgeVersionDocument(answer->body, endpoint.host);
}

}  // namespace korvane
