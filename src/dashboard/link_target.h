// The destination of a link test as the user types it: a host name, an IP
// address, host:port, or an http(s) address. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

// The destination in host:port form (an IPv6 host in brackets, the port in
// plain decimal): a bare host or address gets port 443, an address without a
// port its scheme's (80 or 443). Fails with the text shown to the user:
// "enter one hostname, IP address, or HTTP(S) URL",
// "use an HTTP(S) URL without embedded credentials",
// "use hostname:port for a target with an explicit port", or
// "invalid hostname or TCP port".
Result<std::string> parseLinkTestTarget(std::string_view text);

}  // namespace korvane
