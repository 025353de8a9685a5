// Time stamps of the activity log as the dashboard receives them: RFC 3339
// with up to nine fractional digits (trailing zeros dropped, the dot too when
// none remain) and the zone offset ("Z" for UTC), e.g.
// "2026-03-01T14:05:09.1234Z" or "2026-03-01T21:05:09.5+07:00".
#pragma once

#include <chrono>
#include <string>

namespace korvane {

// `at` shown in a zone `utcOffsetSeconds` east of UTC.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point at, int utcOffsetSeconds);
// `at` in the local zone of this machine.
std::string localRFC3339Nano(std::chrono::system_clock::time_point at);

}  // namespace korvane
