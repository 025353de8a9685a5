// Rate sampling: every 500 ms the sampler feeds the byte counters of the bond
// links (or of the proxy's paths) into their rate windows and sparklines, and
// the sums into the engine's rates and its two throughput histories.
//
// Locks: a link's statsMu (write) for its rate fields, then the engine's `mu`
// for the engine's; never both at once.
#pragma once

#include "common/clock.h"
#include "common/signal.h"
#include "dashboard/proxy_view.h"
#include "engine/engine.h"

namespace korvane {

// The histories keep 90 values (45 s at one sample per 500 ms).
inline constexpr size_t kHistoryLength = 90;
inline constexpr auto kRateSampleInterval = std::chrono::milliseconds(500);

// One sampling round at `now`.
void sampleRates(engine& owner, ProxyView& proxy, SteadyTime now);

// Calls sampleRates every `interval` until `stop` is closed; returns at once then.
void rateSampler(engine& owner, ProxyView& proxy, const Signal& stop,
                 std::chrono::milliseconds interval = kRateSampleInterval);

}  // namespace korvane
