/*
 * Formats instants as RFC 3339 text. The local variant looks up the zone offset in force at the
 * given instant and passes it to the general formatter, which shifts, splits and prints.
 */
#include "engine/rfc3339.h"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

namespace korvane {

std::string formatRFC3339Nano(std::chrono::system_clock::time_point at, int utcOffsetSeconds) {
  using namespace std::chrono;
  const auto nanosSinceEpoch = duration_cast<nanoseconds>(at.time_since_epoch());
  const auto local = sys_time<nanoseconds>(nanosSinceEpoch) + seconds(utcOffsetSeconds);
  // Rounds down, not toward zero, so an instant before 1970 falls on its own day and the time of
  // day stays non-negative.
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<nanoseconds> clock(local - day);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()), clock.hours().count(),
                                clock.minutes().count(), clock.seconds().count());
  if (auto fraction = clock.subseconds().count(); fraction != 0) {
    std::string digits = fmt::format("{:09}", fraction);
    // 5 ms is "005000000" here and becomes "005"; a nonzero fraction guarantees a digit to stop
    // at.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    const int magnitude = std::abs(utcOffsetSeconds);
    // The sign is taken apart from the hours so that -1800 gives "-00:30".
    out += fmt::format("{}{:02}:{:02}", utcOffsetSeconds < 0 ? '-' : '+', magnitude / 3600,
                       magnitude / 60 % 60);
  }
  return out;
}

std::string localRFC3339Nano(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  return formatRFC3339Nano(at, static_cast<int>(local.tm_gmtoff));
}

}  // namespace korvane
