#include "bond/sched.h"

#include <algorithm>

namespace korvane {

eligibleList eligiblePaths(std::span<const linkView> links) {
  eligibleList out{};
  const size_t n = std::min(links.size(), static_cast<size_t>(kSchedMaxLinks));
  for (size_t i = 0; i < n; ++i) out[i] = links[i].enabled && links[i].alive;
  return out;
}

linkSched::linkSched(int links, SteadyTime now) : n_(std::clamp(links, 0, kSchedMaxLinks)), prevAt_(now) {
  capacity_.fill(kSchedCapacityFloor);
}

int linkSched::count(std::span<const linkView> links) const {
  return std::min(n_, static_cast<int>(std::min(links.size(), static_cast<size_t>(kSchedMaxLinks))));
}

bool linkSched::usable(const linkView& link, const eligibleList& eligible, int i, int leaveOut) const {
  return eligible[i] && i != leaveOut && link.enabled && link.alive;
}

double linkSched::queueFactorLocked(int i, const linkView& link) const {
  if (link.rtt <= 0 || minRTT_[i] <= 0) return 1;
  const double ratio = link.rtt / minRTT_[i];
  if (ratio <= 1.35) return 1;
  return std::max(1.35 / ratio, 0.25);
}

double linkSched::weightLocked(int i, const linkView& link) const {
  return std::max(queueFactorLocked(i, link) * capacity_[i], kSchedWeightFloor);
}

double linkSched::queueFactor(int i, const linkView& link) {
  std::lock_guard lock(mu_);
  if (i < 0 || i >= n_) return 1;
  return queueFactorLocked(i, link);
}

void linkSched::observe(std::span<const linkView> links, SteadyTime now) {
  std::lock_guard lock(mu_);
  const double dt = std::chrono::duration<double>(now - prevAt_).count();
  if (dt < kSchedObserveEvery) return;
  prevAt_ = now;
  const int n = count(links);
  for (int i = 0; i < n; ++i) {
    const linkView& link = links[i];
    const uint64_t delta = link.bytesUp - prevUp_[i];
    prevUp_[i] = link.bytesUp;
    capacity_[i] = std::max(0.97 * capacity_[i], static_cast<double>(delta) * 8 / dt);
    capacity_[i] = std::max(capacity_[i], kSchedCapacityFloor);
    if (link.rtt > 0) {
      if (minRTT_[i] <= 0 || link.rtt < minRTT_[i]) {
        minRTT_[i] = link.rtt;
      } else {
        // A lasting rise becomes the new minimum at 2 ms per observation.
        minRTT_[i] += 0.002;
      }
    }
  }
}

void linkSched::distributeLocked(std::span<const linkView> links, const eligibleList& eligible, double bytes,
                                 int leaveOut) {
  const int n = count(links);
  std::array<double, kSchedMaxLinks> weight{};
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    if (!usable(links[i], eligible, i, leaveOut)) continue;
    weight[i] = weightLocked(i, links[i]);
    sum += weight[i];
  }
  if (sum <= 0) return;
  for (int i = 0; i < n; ++i) {
    if (weight[i] > 0) credit_[i] += bytes * weight[i] / sum;
  }
}

void linkSched::distribute(std::span<const linkView> links, const eligibleList& eligible, double bytes,
                           int leaveOut) {
  std::lock_guard lock(mu_);
  distributeLocked(links, eligible, bytes, leaveOut);
}

int linkSched::pick(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut) {
  std::lock_guard lock(mu_);
  return pickLocked(links, eligible, bytes, leaveOut);
}

int linkSched::pickLocked(std::span<const linkView> links, const eligibleList& eligible, double bytes,
                          int leaveOut) {
  bytes = std::max(bytes, 1.0);
  distributeLocked(links, eligible, bytes, leaveOut);
  const int n = count(links);
  int best = -1;
  for (int i = 0; i < n; ++i) {
    if (!usable(links[i], eligible, i, leaveOut)) continue;
    if (best < 0 || credit_[i] > credit_[best]) best = i;
  }
  if (best < 0) return -1;
  // No link falls more than eight packets' worth into debt.
  credit_[best] = std::max(credit_[best] - bytes, -8 * bytes);
  return best;
}

int linkSched::fastestLocked(std::span<const linkView> links) const {
  const int n = count(links);
  int best = -1;
  for (int i = 0; i < n; ++i) {
    if (!links[i].enabled || !links[i].alive) continue;
    if (best < 0 || links[i].rtt < links[best].rtt) best = i;
  }
  return best;
}

int linkSched::fastest(std::span<const linkView> links) {
  std::lock_guard lock(mu_);
  return fastestLocked(links);
}

int linkSched::fastLane(std::span<const linkView> links, const eligibleList& eligible) {
  std::lock_guard lock(mu_);
  return fastLaneLocked(links, eligible);
}

int linkSched::fastLaneLocked(std::span<const linkView> links, const eligibleList& eligible) {
  const int n = count(links);
  int best = -1;
  for (int i = 0; i < n; ++i) {
    const linkView& link = links[i];
    if (!usable(link, eligible, i, kNoLink) || link.rtt <= 0) continue;
    if (queueFactorLocked(i, link) != 1) continue;
    if (best < 0 || link.rtt < links[best].rtt) best = i;
  }
  if (best >= 0) return best;
  return fastestLocked(links);
}

int linkSched::arrivalPickLocked(std::span<const linkView> links, const eligibleList& eligible, double bytes,
                                 int leaveOut, int64_t nowNs, double maxQueue, bool keepQuickestShort) {
  if (!arrival_.active()) return -1;
  const int n = count(links);
  double quickest = 0;
  double slowest = 0;
  double quickestCeiling = 0;   // the lowest learnt ceiling among the quickest links
  double quickestCapacity = 0;  // what the quickest links carry together, bytes per second
  bool anyReady = false;
  for (int i = 0; i < n; ++i) {
    if (!usable(links[i], eligible, i, leaveOut) || !arrival_.ready(i, nowNs)) continue;
    const double base = arrival_.baseRtt(i) / 2;
    if (!anyReady || base < quickest) {
      quickest = base;
      quickestCeiling = arrival_.ceiling(i);
      quickestCapacity = arrival_.capacity(i);
    } else if (base == quickest) {
      quickestCeiling = std::min(quickestCeiling, arrival_.ceiling(i));
      quickestCapacity += arrival_.capacity(i);
    }
    slowest = std::max(slowest, base);
    anyReady = true;
  }
  if (!anyReady) return -1;
  // The queue arrival order asks of the quickest link at full load.
  const double matchQueue = std::min(slowest - quickest, kSchedMaxArrivalSpread);
  // Earliest arrival among the links with room: below their queue ceiling
  // and (bulk) landing within kSchedMaxArrivalSpread of the quickest link's
  // own delay, or (short) holding less than maxQueue.
  //
  // A bulk packet leaves the quickest link once its queue passes
  // kSchedQuickLinkQueue, while another link has room, when the queue that
  // matches the slower links' delay is longer than the quickest link can be
  // trusted to hold (its learnt ceiling, or kSchedQuickLinkMatchMax). A small
  // packet keeps the earliest arrival, which is what it is placed for. Such a
  // quickest link's buffer would be the first to overflow at a burst, and
  // each such loss makes a striped flow's loss-based sender cut its rate on
  // every link, while the packet gains nothing by arriving early (the peer
  // waits for the slower links anyway). Where the buffer holds the match,
  // the standing queue stays: it keeps the link busy while the sender backs
  // off.
  // Whether the quickest link is kept short: then a bulk packet that leaves
  // it takes another link only where it lands by the slowest link's own
  // delay and kSchedSlowLinkSlack. Landing later gains nothing either (the
  // peer waits for it as long), and it is worse than the quickest link's
  // queue: a 5 Mbit/s link 50 ms away, beside two 50 Mbit/s ones 5 and 10 ms
  // away, took every such packet until its queue reached the spread (over
  // 100 ms), drained, and took the next burst; the peer's order waited for
  // each of them, and the stream's round trip swung with it.
  const bool quickestShort =
      keepQuickestShort && matchQueue > std::min(quickestCeiling, kSchedQuickLinkMatchMax);
  int best = -1;
  int bestRoomy = -1;
  int bestEasy = -1;
  double bestDelay = 0;
  double bestRoomyDelay = 0;
  double bestEasyDelay = 0;
  for (int i = 0; i < n; ++i) {
    if (!usable(links[i], eligible, i, leaveOut) || !arrival_.ready(i, nowNs)) continue;
    const double delay = arrival_.arrivalDelay(i, bytes, nowNs);
    if (best < 0 || delay < bestDelay) {
      best = i;
      bestDelay = delay;
    }
    const bool isQuickest = arrival_.baseRtt(i) / 2 <= quickest;
    const bool bySlack = delay <= slowest + kSchedSlowLinkSlack;
    // While the quickest link is kept short, a link that carries less than
    // the quickest links together has no room past the slack even when no
    // link is easy: the surplus goes to the quickest link up to its ceiling,
    // then overflows. Such a link's queue buffers few bytes per millisecond,
    // and each of its packets that lands late holds the whole stream at the
    // peer; taken up to the spread, the 5 Mbit/s link above held 105 ms
    // under a sender that sent more than the bond carries (as a delay-based
    // one does once the peer's bursts of releases inflate its rate samples),
    // and the holds fed those bursts. A larger slow link keeps the spread:
    // its queue is much of the bond's buffer.
    const bool smallSlow = quickestShort && !isQuickest && arrival_.capacity(i) < quickestCapacity;
    const bool roomy = !arrival_.full(i) && (maxQueue > 0 ? arrival_.queueDelay(i) < maxQueue
                                                          : delay <= quickest + kSchedMaxArrivalSpread &&
                                                                (!smallSlow || bySlack));
    if (!roomy) continue;
    if (bestRoomy < 0 || delay < bestRoomyDelay) {
      bestRoomy = i;
      bestRoomyDelay = delay;
    }
    const bool easy = !quickestShort || (isQuickest ? arrival_.queueDelay(i) < kSchedQuickLinkQueue : bySlack);
    if (easy && (bestEasy < 0 || delay < bestEasyDelay)) {
      bestEasy = i;
      bestEasyDelay = delay;
    }
  }
  // Without room anywhere, a short packet is better dropped than queued; a
  // bulk one takes the earliest arrival of all, a full link's among them,
  // whose overflow then tells the sender to slow down.
  if (maxQueue > 0 && bestRoomy < 0) return kSchedShed;
  if (bestEasy >= 0) {
    best = bestEasy;
  } else if (bestRoomy >= 0) {
    best = bestRoomy;
  }
  arrival_.charge(best, bytes);
  return best;
}

int linkSched::pick(std::span<const linkView> links, const eligibleList& eligible, double bytes, int leaveOut,
                    SteadyTime now) {
  // One lock for the model's choice and the fallback: this runs per packet.
  std::lock_guard lock(mu_);
  const int placed = arrivalPickLocked(links, eligible, std::max(bytes, 1.0), leaveOut, steadyNanos(now), 0, true);
  if (placed >= 0) return placed;
  return pickLocked(links, eligible, bytes, leaveOut);
}

int linkSched::pickShort(std::span<const linkView> links, const eligibleList& eligible, double bytes, SteadyTime now,
                         double maxQueue) {
  std::lock_guard lock(mu_);
  return arrivalPickLocked(links, eligible, std::max(bytes, 1.0), kNoLink, steadyNanos(now), maxQueue, false);
}

int linkSched::fastLane(std::span<const linkView> links, const eligibleList& eligible, double bytes,
                        SteadyTime now) {
  std::lock_guard lock(mu_);
  const int placed = arrivalPickLocked(links, eligible, std::max(bytes, 1.0), kNoLink, steadyNanos(now), 0, false);
  if (placed >= 0) return placed;
  return fastLaneLocked(links, eligible);
}

rateProbe linkSched::probeSent(int i, SteadyTime now, uint64_t sentBytes, uint64_t sentBelow) {
  std::lock_guard lock(mu_);
  const rateProbe probe = probeFields(i, now, sentBytes, sentBelow);
  if (i >= 0 && i < n_) arrival_.probeSent(i, probe.sentAt);
  return probe;
}

void linkSched::noteAnswer(int i, const rateEcho& echo, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (i >= 0 && i < n_) arrival_.answer(i, echo, steadyNanos(now));
}

void linkSched::setLossy(int i, SteadyTime until) {
  std::lock_guard lock(mu_);
  if (i >= 0 && i < n_) arrival_.setLossy(i, steadyNanos(until));
}

void linkSched::resetLink(int i) {
  std::lock_guard lock(mu_);
  if (i >= 0 && i < n_) arrival_.reset(i);
}

double linkSched::modelCapacity(int i) const {
  std::lock_guard lock(mu_);
  return i >= 0 && i < n_ ? arrival_.capacity(i) : 0;
}

double linkSched::modelBaseRtt(int i) const {
  std::lock_guard lock(mu_);
  return i >= 0 && i < n_ ? arrival_.baseRtt(i) : 0;
}

double linkSched::modelCeiling(int i) const {
  std::lock_guard lock(mu_);
  return i >= 0 && i < n_ ? arrival_.ceiling(i) : 0;
}

bool linkSched::answering() const {
  std::lock_guard lock(mu_);
  return arrival_.active();
}

double linkSched::capacity(int i) const {
  std::lock_guard lock(mu_);
  return i >= 0 && i < n_ ? capacity_[i] : 0;
}

double linkSched::credit(int i) const {
  std::lock_guard lock(mu_);
  return i >= 0 && i < n_ ? credit_[i] : 0;
}

double linkSched::minRtt(int i) const {
  std::lock_guard lock(mu_);
  return i >= 0 && i < n_ ? minRTT_[i] : 0;
}

void linkSched::setCapacity(int i, double bitsPerSecond) {
  std::lock_guard lock(mu_);
  if (i >= 0 && i < n_) capacity_[i] = bitsPerSecond;
}

void linkSched::setMinRtt(int i, double seconds) {
  std::lock_guard lock(mu_);
  if (i >= 0 && i < n_) minRTT_[i] = seconds;
}

void linkSched::setPrevAt(SteadyTime at) {
  std::lock_guard lock(mu_);
  prevAt_ = at;
}

}  // namespace korvane
