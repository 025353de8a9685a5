// Rates from byte-counter samples over a trailing window of about 3 s, shared by
// the engine's totals, the bond links and the proxy's links. Pure: the caller
// passes the time.
#pragma once

#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "common/rate_point.h"

namespace korvane {

inline constexpr auto kRateWindow = std::chrono::seconds(3);
// Two samples closer than this give no rate: the division would only show noise.
inline constexpr auto kRateMinSpan = std::chrono::milliseconds(50);

struct rates {
  double up = 0;    // bits per second
  double down = 0;  // bits per second
};

// Appends the sample (now, up, down) to `window`, drops samples from the front
// while more than two remain and the second is older than now - 3 s, and
// returns the rates between the oldest kept sample and the new one. The rates
// are 0 when the two lie at most 50 ms apart or a counter went backwards
// (a link or path was re-created).
rates appendRateSample(std::vector<ratePoint>& window, SteadyTime now, uint64_t up, uint64_t down);

}  // namespace korvane
