#include "bond/arrival_model.h"

#include <algorithm>
#include <cmath>

#include "common/clock.h"

namespace korvane {
namespace {

constexpr double kNanos = 1e9;
constexpr double kProbeGrowth = 1.2;
constexpr double kBusyBlend = 0.5;
constexpr double kShortfall = 0.9;
constexpr double kBusySendShare = 0.1;
// The busy queue lies this many jitters above kArrivalBusyQueue; a step
// between answers larger than kQueueStepMax is a queue building, not jitter.
constexpr double kQueueJitterWeight = 3;
constexpr double kQueueStepMax = 0.1;
constexpr double kBacklogGain = 0.5;
constexpr double kCeilingShare = 0.9;
constexpr double kPeakShare = 0.8;
constexpr double kPeakDecay = 0.995;  // per answer

}  // namespace

void arrivalModel::probeSent(int i, int64_t nowNs) {
  link& l = links_[i];
  drain(l, nowNs);
  if (l.firstUnanswered == 0) l.firstUnanswered = nowNs;
  l.probes[l.probeNext] = sentProbe{.sentAt = nowNs, .modelQueue = l.backlog / l.capacity};
  l.probeNext = (l.probeNext + 1) % static_cast<int>(l.probes.size());
}

void arrivalModel::reset(int i) { links_[i] = link{}; }

void arrivalModel::drain(link& l, int64_t nowNs) {
  if (l.drainedAt != 0 && nowNs > l.drainedAt) {
    l.backlog = std::max(0.0, l.backlog - l.capacity * static_cast<double>(nowNs - l.drainedAt) / kNanos);
  }
  if (nowNs > l.drainedAt) l.drainedAt = nowNs;
}

void arrivalModel::noteBase(link& l, double rtt, int64_t oneWay, int64_t nowNs) {
  if (l.baseWindowStart == 0 || nowNs - l.baseWindowStart >= kArrivalBaseWindowNs) {
    l.baseMin[1] = l.baseMin[0];
    l.baseMin[0] = rtt;
    l.oneWayMin[1] = l.oneWayMin[0];
    l.oneWayMin[0] = oneWay;
    l.baseWindowStart = nowNs;
  } else {
    l.baseMin[0] = std::min(l.baseMin[0], rtt);
    l.oneWayMin[0] = std::min(l.oneWayMin[0], oneWay);
  }
  const bool previous = l.baseMin[1] > 0;
  l.baseRtt = previous ? std::min(l.baseMin[0], l.baseMin[1]) : l.baseMin[0];
  l.oneWayBase = previous ? std::min(l.oneWayMin[0], l.oneWayMin[1]) : l.oneWayMin[0];
}

double arrivalModel::modelQueueAt(const link& l, int64_t sentAt) const {
  for (const sentProbe& p : l.probes) {
    if (p.sentAt == sentAt && sentAt != 0) return p.modelQueue;
  }
  return -1;
}

const arrivalModel::answered& arrivalModel::newestAnswer(const link& l) const {
  return l.history[(l.historyNext + l.history.size() - 1) % l.history.size()];
}

const arrivalModel::answered* arrivalModel::windowStart(const link& l, int64_t receivedAt,
                                                        int64_t windowNs) const {
  const answered* best = nullptr;
  for (int k = 0; k < l.historyCount; ++k) {
    const answered& a = l.history[k];
    if (stampDiff(receivedAt, a.receivedAt) < windowNs) continue;
    if (best == nullptr || a.receivedAt > best->receivedAt) best = &a;
  }
  return best;
}

void arrivalModel::answer(int i, const rateEcho& echo, int64_t nowNs) {
  link& l = links_[i];
  const double rtt = static_cast<double>(stampDiff(nowNs, echo.probe.sentAt)) / kNanos;
  if (!(rtt > 0 && rtt < 5)) return;
  active_ = true;
  // The oldest probe sent after the answered one is now the oldest unanswered.
  l.firstUnanswered = 0;
  for (const sentProbe& p : l.probes) {
    if (p.sentAt > echo.probe.sentAt && (l.firstUnanswered == 0 || p.sentAt < l.firstUnanswered)) {
      l.firstUnanswered = p.sentAt;
    }
  }
  l.lastRtt = rtt;
  // The two clocks have unrelated origins: only changes of this difference
  // mean anything. Wrapping arithmetic keeps nonsense stamps harmless.
  const int64_t oneWay =
      static_cast<int64_t>(static_cast<uint64_t>(echo.receivedAt) - static_cast<uint64_t>(echo.probe.sentAt));
  noteBase(l, rtt, oneWay, nowNs);
  drain(l, nowNs);
  // The queue on the way out alone: a queue on the way back, or a peer slow to
  // answer, lengthens the round trip but delays none of our packets.
  const double queue = std::clamp(static_cast<double>(static_cast<int64_t>(
                                      static_cast<uint64_t>(oneWay) - static_cast<uint64_t>(l.oneWayBase))) /
                                      kNanos,
                                  0.0, rtt);

  const answered& newest = newestAnswer(l);
  const double queueStep = l.historyCount > 0 ? std::abs(queue - newest.queue) : -1;
  // The peer's counter or clock went backwards (its side of the link was
  // replaced): older answers no longer measure anything.
  if (l.historyCount > 0 &&
      (echo.receivedBytes < newest.receivedBytes || echo.receivedAt < newest.receivedAt ||
       echo.probe.sentBytes < newest.sentBytes)) {
    l.historyCount = 0;
    l.historyNext = 0;
  }

  // Overflow: bytes that never arrived, newly missing since the last answers,
  // while the queue stood near its peak (a loss at a low queue is the path's
  // own).
  l.peakQueue = std::max(kPeakDecay * l.peakQueue, queue);
  // Bytes missing so far: what the probes count as sent before them minus
  // what the peer received. A sender whose tasks send at once may count a
  // batch only after a probe that followed it on the wire: the count then
  // dips, and the next window shows the batch missing though it arrived. So
  // a loss is a rise above the most ever missing, not a rise from a dip, and
  // the first few answers only set that most.
  const auto missing = static_cast<int64_t>(echo.probe.sentBytes - echo.receivedBytes);
  if (l.historyCount >= kArrivalSettleAnswers) {
    const double atLoss = std::max(queue, newest.queue);
    const double overflowBytes = nowNs < l.lossyUntil ? kArrivalLossyOverflowBytes : kArrivalOverflowBytes;
    // In doubles: the counters are the peer's word, and two of them far apart
    // would overflow an integer difference.
    if (static_cast<double>(missing) - static_cast<double>(l.missingMax) >= overflowBytes &&
        atLoss >= kPeakShare * l.peakQueue && atLoss > kArrivalBusyQueue) {
      l.ceiling = std::min(l.ceiling, kCeilingShare * atLoss);
      l.ceilingAt = nowNs;
    }
  }
  l.missingMax = l.historyCount == 0 ? missing : std::max(l.missingMax, missing);
  if (l.ceiling < 1e9 && nowNs > l.ceilingAt) {
    l.ceiling += kArrivalCeilingRise * static_cast<double>(nowNs - l.ceilingAt) / kNanos;
    l.ceilingAt = nowNs;
  }

  if (const answered* start = windowStart(l, echo.receivedAt)) {
    const double seconds = static_cast<double>(stampDiff(echo.receivedAt, start->receivedAt)) / kNanos;
    const double rate = static_cast<double>(echo.receivedBytes - start->receivedBytes) / seconds;
    const double modelQueue = modelQueueAt(l, echo.probe.sentAt);
    // The rate is the link's capacity only if the link was kept busy: a queue
    // at both ends of the window, and either the model held one too (we sent
    // at least its capacity) or the link delivered clearly less than we sent.
    // A queue the probes alone report may be the peer being slow to answer.
    const double sentSeconds = static_cast<double>(stampDiff(echo.probe.sentAt, start->sentAt)) / kNanos;
    const double sendRate =
        sentSeconds > 0 ? static_cast<double>(echo.probe.sentBytes - start->sentBytes) / sentSeconds : 0;
    // A queue is one only above what the link's own jitter shows. That is
    // learnt while the link carries little of ours (below kBusySendShare of
    // its capacity), where a step between answers is jitter alone; under
    // load each packet's own serialisation makes steps too (5.6 ms a packet
    // at 2 Mbit/s), and a margin taken from those left slow links never
    // kept busy. With 20 ms of jitter on a 50 Mbit/s link the probes showed
    // a queue at both ends of the window often enough that the capacity,
    // blended down whenever a little traffic spilled there, sank to a few
    // Mbit/s.
    if (queueStep >= 0 && sendRate < kBusySendShare * l.capacity) {
      l.queueJitter += (std::min(queueStep, kQueueStepMax) - l.queueJitter) / 16;
    }
    const double busyQueue = kArrivalBusyQueue + kQueueJitterWeight * l.queueJitter;
    const bool queued = queue > busyQueue && start->queue > busyQueue;
    // And kept busy by us only if we sent it a fair part of what it carries
    // (kBusySendShare). A link that carries little but our probes, whose
    // delay varies by itself (a radio link's jitter), shows a queue now and
    // then, and the model, corrected towards it, holds one as well; blended
    // with the probes' own rate, a 50 Mbit/s link with 8 ms of jitter had
    // the least capacity within a second and was never used again.
    if (queued && sendRate >= kBusySendShare * l.capacity &&
        (modelQueue > busyQueue || rate < kShortfall * sendRate)) {
      l.capacity = (1 - kBusyBlend) * l.capacity + kBusyBlend * rate;
    } else {
      // Not kept busy: the link carries at least what it delivered. That
      // lifts a capacity guessed too low by what each answer's correction
      // frees, even where the link's delay seldom comes near its lowest and
      // the margin below is never passed.
      l.capacity = std::max(l.capacity, rate);
      // So does what it delivered since the last answer: a link that carries
      // bursts (a quickest link kept short, a slower one taking what spills
      // past the others in a sender's start) delivers each at its own rate,
      // and over the whole window shows a fraction of it. Without this such a
      // link kept the start guess of 10 Mbit/s however fast it was, and the
      // queue the guess made of each burst sent the rest of it to a slower
      // link.
      if (const answered* last = windowStart(l, echo.receivedAt, kArrivalGapWindowNs)) {
        const double gap = static_cast<double>(stampDiff(echo.receivedAt, last->receivedAt)) / kNanos;
        l.capacity =
            std::max(l.capacity, static_cast<double>(echo.receivedBytes - last->receivedBytes) / gap);
      }
      // Growth only where the link delivered about all the model believes it
      // carries. A queue draining, or a burst the link dropped, also leaves
      // the model holding more than the link shows (its answers come a round
      // trip late); raised then, the capacity of a 5 Mbit/s link 50 ms away
      // reached 15 Mbit/s within 150 ms, and the queue that followed filled
      // its 200 ms buffer, again and again.
      if (modelQueue > queue + kArrivalGrowthMargin && rate >= kShortfall * l.capacity) {
        l.capacity *= kProbeGrowth;
      }
    }
    l.capacity = std::clamp(l.capacity, kArrivalMinCapacity, kArrivalMaxCapacity);
    if (modelQueue >= 0) {
      // Probes still on their way recorded the backlog before this
      // correction; they get it too, or each would apply it again. Never
      // below none: a probe that left with less queue than a correction
      // takes away recorded a negative one, which reads as no record at all,
      // and its answer corrected nothing (over a 5 Mbit/s link 50 ms away the
      // model held 100 ms for an empty link, answer after answer).
      const double before = l.backlog;
      l.backlog = std::max(0.0, l.backlog + kBacklogGain * (queue - modelQueue) * l.capacity);
      const double moved = (l.backlog - before) / l.capacity;
      for (sentProbe& p : l.probes) {
        if (p.sentAt > echo.probe.sentAt) p.modelQueue = std::max(0.0, p.modelQueue + moved);
      }
    }
  }

  l.history[l.historyNext] = answered{.receivedAt = echo.receivedAt,
                                      .receivedBytes = echo.receivedBytes,
                                      .sentAt = echo.probe.sentAt,
                                      .sentBytes = echo.probe.sentBytes,
                                      .queue = queue};
  l.historyNext = (l.historyNext + 1) % static_cast<int>(l.history.size());
  l.historyCount = std::min(l.historyCount + 1, static_cast<int>(l.history.size()));
}

bool arrivalModel::ready(int i, int64_t nowNs) const {
  const link& l = links_[i];
  if (l.baseRtt <= 0) return false;
  if (l.firstUnanswered == 0) return true;
  const int64_t limit =
      std::max<int64_t>(kArrivalStaleMinNs, static_cast<int64_t>((2 * l.lastRtt + 0.05) * kNanos));
  return nowNs - l.firstUnanswered <= limit;
}

double arrivalModel::arrivalDelay(int i, double bytes, int64_t nowNs) {
  link& l = links_[i];
  drain(l, nowNs);
  return l.baseRtt / 2 + (l.backlog + bytes) / l.capacity;
}

}  // namespace korvane
