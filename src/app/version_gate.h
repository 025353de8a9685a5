// The required-version gate: before the desktop client does anything else it
// asks the publisher's site which client version is required and refuses to
// run unless it is exactly this one and the answer could be obtained.
#pragma once

#include <string>

#include "app/version_document.h"
#include "app/version_fetch.h"

namespace korvane {

// The version host of this build ("" in a build made without one, which has
// no publisher's site to ask).
std::string configuredVersionHost();

// Asks the configured version host, trusting the system's certificate store.
versionGateResult checkOfficialVersion();

// The same against an explicit endpoint. Nothing in the shipped client calls
// it with anything but the configured host; tests aim it at a local server.
versionGateResult checkOfficialVersionAt(const versionEndpoint& endpoint);

}  // namespace korvane
