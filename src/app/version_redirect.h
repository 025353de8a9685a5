// The redirect rule of the version check: a redirect is followed only to
// https on exactly the version host (no port, same letters), so the answer
// always comes from the publisher's own site over a verified connection.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

// Resolves a Location value against the path just requested and returns the
// path (with its query) to request next from the same host. Fails with
// "version endpoint redirected outside <host>" for another scheme, host or an
// explicit port, and with "version endpoint sent an unusable redirect" for a
// value that is no plain address (control characters, spaces, bytes
// outside ASCII). The path returned holds printable ASCII only.
Result<std::string> versionRedirectPath(std::string_view location, std::string_view currentPath,
                                        const std::string& host);

}  // namespace korvane
