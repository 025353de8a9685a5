/*
 * Turns cumulative byte counters into bit rates, trimming the caller's sample list in place.
 */
#include "common/rate_window.h"

#include <chrono>

namespace korvane {

rates appendRateSample(std::vector<ratePoint>& window, SteadyTime now, uint64_t up, uint64_t down) {
  window.push_back(ratePoint{now, up, down});
  const SteadyTime cutoff = now - kRateWindow;
  // With samples at 0, 1, 2 and 4.5 s the cutoff is 1.5 s: only the first goes, and the rate spans
  // 3.5 s.
  size_t drop = 0;
  while (window.size() - drop > 2 && window[drop + 1].at < cutoff) ++drop;
  if (drop > 0) window.erase(window.begin(), window.begin() + static_cast<ptrdiff_t>(drop));

  const ratePoint& first = window.front();
  const auto span = now - first.at;
  // The counter checks also keep the unsigned subtractions below from wrapping.
  if (span <= kRateMinSpan || up < first.up || down < first.down) return {};
  const double seconds = std::chrono::duration<double>(span).count();
  return {static_cast<double>(up - first.up) * 8 / seconds,
          static_cast<double>(down - first.down) * 8 / seconds};
}

}  // namespace korvane
