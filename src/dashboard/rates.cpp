/*
 * Turns growing byte totals into transfer rates, one round per tick. rateSampler keeps the timing
 * and calls sampleRates, which reads the session's links when the engine has a session, else the
 * proxy if it runs, else leaves the sums at zero. The sums pass through the engine's own sample
 * window, so the overall rate comes from summed totals rather than from added link rates.
 */
#include "dashboard/rates.h"

#include <memory>
#include <mutex>
#include <vector>

#include "bond/path_state.h"
#include "bond/session.h"
#include "common/rate_window.h"

namespace korvane {

namespace {

// Keeps the newest `limit` values in a fresh list, so that copies handed out
// earlier never share storage with the live one.
void keepNewest(std::vector<double>& values, size_t limit) {
  if (values.size() <= limit) return;
  values = std::vector<double>(values.end() - static_cast<ptrdiff_t>(limit), values.end());
}

}  // namespace

void sampleRates(engine& owner, ProxyView& proxy, SteadyTime now) {
  std::shared_ptr<session> sess;
  {
    std::lock_guard lock(owner.mu);
    // The copied pointer keeps the session alive while its links are walked without the engine's
    // lock.
    sess = owner.sess;
  }
  uint64_t sumUp = 0;
  uint64_t sumDown = 0;
  if (sess) {
    for (const auto& link : sess->paths) {
      if (!link) continue;
      const uint64_t up = link->bytesUp.load();
      const uint64_t down = link->bytesDown.load();
      {
        std::unique_lock lock(link->statsMu);
        const rates r = appendRateSample(link->rateSamples, now, up, down);
        link->rateUp = r.up;
        link->rateDown = r.down;
        link->spark.push_back(r.up + r.down);
        keepNewest(link->spark, kSparkLength);
      }
      sumUp += up;
      sumDown += down;
    }
  } else if (proxy.isRunning()) {
    std::tie(sumUp, sumDown) = proxy.sampleRates(now);
  }

  std::lock_guard lock(owner.mu);
  // Clearing the samples along with the rates keeps a later start from being measured against
  // totals of the earlier run.
  if (!owner.running) {
    owner.rateUp = 0;
    owner.rateDown = 0;
    owner.rateSamples.clear();
    owner.historyDown.clear();
    owner.historyUp.clear();
    return;
  }
  const rates r = appendRateSample(owner.rateSamples, now, sumUp, sumDown);
  owner.rateUp = r.up;
  owner.rateDown = r.down;
  owner.historyDown.push_back(r.down);
  owner.historyUp.push_back(r.up);
  // Both histories grow and clear together here, so one size check serves both.
  if (owner.historyDown.size() > kHistoryLength) {
    keepNewest(owner.historyDown, kHistoryLength);
    keepNewest(owner.historyUp, kHistoryLength);
  }
}

void rateSampler(engine& owner, ProxyView& proxy, const Signal& stop,
                 std::chrono::milliseconds interval) {
  SteadyTime next = steadyNow() + interval;
  while (!stop.waitUntil(next)) {
    sampleRates(owner, proxy, steadyNow());
    // Stepping from the previous due time keeps the sampling work from adding drift. With a 500 ms
    // interval, a round due at 1000 that ends at 1700 gives 1500, already past, so the next is due
    // at 2200.
    next += interval;
    // After a long stall, tick from now instead of catching up in a burst.
    if (const SteadyTime now = steadyNow(); next < now) next = now + interval;
  }
}

}  // namespace korvane
