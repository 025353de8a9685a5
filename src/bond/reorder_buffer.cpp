#include "bond/reorder_buffer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "bond/tcp_segment.h"

namespace korvane {

namespace {
constexpr size_t kSpareNodes = 256;
}

reorderBuffer::reorderBuffer(deliverFn deliver, SteadyClock::duration maxWait, reorderOptions options)
    : reorderBuffer(deliverFromFn([deliver = std::move(deliver)](std::span<const uint8_t> packet, packetOrigin, SteadyTime) {
                      deliver(packet);
                    }),
                    maxWait, options) {}

reorderBuffer::reorderBuffer(deliverFromFn deliver, SteadyClock::duration maxWait, reorderOptions options)
    : deliver_(std::move(deliver)),
      options_(options),
      maxWait_(std::clamp<SteadyClock::duration>(maxWait, kReorderMinWait, kReorderMaxWait)) {}

void reorderBuffer::setMaxWait(SteadyClock::duration wait) {
  std::lock_guard lock(mu_);
  maxWait_ = std::clamp<SteadyClock::duration>(wait, kReorderMinWait, kReorderMaxWait);
}

SteadyClock::duration reorderBuffer::maxWait() const {
  std::lock_guard lock(mu_);
  return maxWait_;
}

void reorderBuffer::setResendAsk(askFn ask) {
  std::lock_guard lock(mu_);
  ask_ = std::move(ask);
}

void reorderBuffer::setResendWait(SteadyClock::duration wait) {
  std::lock_guard lock(mu_);
  resendWait_ = std::clamp<SteadyClock::duration>(wait, kResendMinWait, kResendMaxWait);
}

reorderStats reorderBuffer::stats() const {
  std::lock_guard lock(mu_);
  return {skipped_, slots_.size(), late_};
}

uint64_t reorderBuffer::next() const {
  std::lock_guard lock(mu_);
  return next_;
}

void reorderBuffer::add(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now) {
  std::lock_guard lock(mu_);
  addLocked(sequence, packet, now, -1);
}

void reorderBuffer::add(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, int link) {
  std::lock_guard lock(mu_);
  if (sequence == kReorderNoSequence) return;
  noteLink(link, sequence + 1, now);
  addLocked(sequence, packet, now, link);
}

void reorderBuffer::linkPassed(int link, uint64_t below, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!noteLink(link, below, now)) return;
  evidenceStarted_ = true;
  flush(now, false);
}

bool reorderBuffer::noteLink(int link, uint64_t below, SteadyTime now) {
  if (!options_.linkEvidence) return false;
  if (link < 0 || link >= kReorderEvidenceLinks) {
    evidenceBroken_ = true;
    return false;
  }
  linkHigh_[link] = std::max(linkHigh_[link], below);
  linkSeen_[link] = now;
  linkHeard_[link] = true;
  return true;
}

void reorderBuffer::skipTo(uint64_t to) {
  if (options_.deliverLate) markSkipped(next_, to);
  skipped_ += to - next_;
  next_ = to;
}

void reorderBuffer::setEvidenceBlock(int k) {
  std::lock_guard lock(mu_);
  evidenceBlock_ = k > 0 ? static_cast<uint64_t>(k) : 0;
}

bool reorderBuffer::heardLately(int link, SteadyTime now) const {
  return linkHeard_[link] && now - linkSeen_[link] <= kReorderEvidenceSilence;
}

uint64_t reorderBuffer::provenLostBelow(SteadyTime now) const {
  if (!options_.linkEvidence || evidenceBroken_ || !evidenceStarted_) return 0;
  uint64_t lowest = 0;
  bool any = false;
  for (int l = 0; l < kReorderEvidenceLinks; ++l) {
    if (!heardLately(l, now)) continue;
    lowest = any ? std::min(lowest, linkHigh_[l]) : linkHigh_[l];
    any = true;
  }
  if (!any || lowest == 0) return 0;
  // Number s of block s / k is given up when the links passed (s / k + 1) k,
  // the first number sent after the block's parity: s < floor((lowest - 1) / k) k.
  if (evidenceBlock_ > 0) return (lowest - 1) / evidenceBlock_ * evidenceBlock_;
  return lowest;
}

void reorderBuffer::addLocked(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, int link) {
  const packetOrigin origin{.link = link, .arrived = now};
  // Delivering the last number would wrap next_ to 0 and deliver everything
  // again; no sender gets there.
  if (sequence == kReorderNoSequence) return;
  // Only a number's first copy answers its ask. An ask goes out on two links
  // and is resent from both, and the original may come after all: counted
  // again, a second copy of one number emptied an ask of several before the
  // others came, and their holes were given up at once. (Without deliverLate
  // a number below next_ cannot be told from a copy, and counts.)
  if (sequence < next_) {
    const bool late = options_.deliverLate && takeSkipped(sequence);
    if (!pending_.empty() && (late || !options_.deliverLate)) noteAskAnswered(sequence);
    if (late) {
      ++late_;
      deliver_(packet, origin, now);
    }
    return;
  }
  if (!pending_.empty() && !slots_.contains(sequence)) noteAskAnswered(sequence);
  if (sequence == next_ && slots_.empty()) {
    // In order with nothing held: deliver without a copy. Same outcome as
    // holding it and flushing.
    if (options_.deliverLate) clearMark(sequence);
    ++next_;
    deliver_(packet, origin, now);
    return;
  }
  if (!slots_.contains(sequence)) {
    const bool bareAck = isBareAck(packet);
    if (!bareAck) ++heldWorthWaiting_;
    if (!spare_.empty()) {
      slotMap::node_type node = std::move(spare_.back());
      spare_.pop_back();
      node.key() = sequence;
      node.mapped().bytes.assign(packet.begin(), packet.end());
      node.mapped().origin = origin;
      node.mapped().bareAck = bareAck;
      slots_.insert(std::move(node));
    } else {
      slots_.emplace(sequence,
                     heldPacket{std::vector<uint8_t>(packet.begin(), packet.end()), origin, bareAck});
    }
  }
  flush(now, false);
}

void reorderBuffer::tick(SteadyTime now) {
  std::lock_guard lock(mu_);
  flush(now, true);
}

reorderBuffer::askMap::iterator reorderBuffer::coveringAsk(uint64_t number) {
  auto it = pending_.upper_bound(number);
  if (it == pending_.begin()) return pending_.end();
  --it;
  return number < it->second.end ? it : pending_.end();
}

bool reorderBuffer::addToAsk(uint64_t number, askBuilder& ask) {
  if (ask.numbers >= kResendAskMaxNumbers) return false;
  if (slots_.contains(number) || coveringAsk(number) != pending_.end()) return true;
  resendRange* last = ask.n > 0 ? &ask.ranges[ask.n - 1] : nullptr;
  if (last != nullptr && last->first + last->count == number && last->count < UINT16_MAX) {
    ++last->count;
  } else if (ask.n < ask.ranges.size()) {
    ask.ranges[ask.n++] = resendRange{.first = number, .count = 1};
  } else {
    return false;
  }
  ++ask.numbers;
  return true;
}

bool reorderBuffer::linkJustFell(SteadyTime now) const {
  for (int l = 0; l < kReorderEvidenceLinks; ++l) {
    if (!linkHeard_[l]) continue;
    const auto silent = now - linkSeen_[l];
    if (silent > kResendQuietLink && silent <= kResendQuietLink + kResendAfterFall) return true;
  }
  return false;
}

void reorderBuffer::sendAsk(const askBuilder& ask, SteadyTime now) {
  // A link that just fell leaves the sender sending more than the other links
  // carry until it learns: they overflow, and resends would only add to it
  // and hold the stream for packets that do not come. The sender's own
  // recovery is the better one then.
  if (linkJustFell(now)) return;
  if (ask.n == 0 || !ask_(std::span<const resendRange>(ask.ranges.data(), ask.n), lossyLinks(now))) return;
  for (size_t i = 0; i < ask.n && pending_.size() < kResendPendingMax; ++i) {
    pending_[ask.ranges[i].first] = pendingAsk{.end = ask.ranges[i].first + ask.ranges[i].count,
                                               .remaining = ask.ranges[i].count,
                                               .deadline = now + resendWait_};
  }
}

void reorderBuffer::noteAskAnswered(uint64_t number) {
  const auto it = coveringAsk(number);
  if (it == pending_.end()) return;
  resendScore_ += kResendScoreGain * (1 - resendScore_);
  if (--it->second.remaining == 0) pending_.erase(it);
}

void reorderBuffer::expireAsk(askMap::iterator it) {
  resendScore_ *= 1 - kResendScoreGain;
  pending_.erase(it);
}

void reorderBuffer::expireAsks(SteadyTime now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    const auto at = it++;
    if (at->second.deadline < now) expireAsk(at);
  }
}

void reorderBuffer::askLost(uint64_t lostBelow, SteadyTime now) {
  const uint64_t from = std::max(askedBelow_, next_);
  askedBelow_ = std::max(askedBelow_, lostBelow);
  if (pending_.size() >= kResendPendingMax || !asksWanted(now)) return;
  askBuilder ask;
  for (uint64_t n = from; n < lostBelow && addToAsk(n, ask); ++n) {
  }
  sendAsk(ask, now);
}

uint8_t reorderBuffer::lossyLinks(SteadyTime now) const {
  uint8_t lossy = 0;
  for (int l = 0; l < kReorderEvidenceLinks; ++l) {
    if (ownLossCount_[l] < kLossyLinkLosses) continue;
    const SteadyTime oldest = ownLosses_[l][ownLossNext_[l]];
    if (now - oldest <= kLossyLinkWindow) lossy |= static_cast<uint8_t>(1u << l);
  }
  return lossy;
}

bool reorderBuffer::asksWanted(SteadyTime now) const {
  if (!mapsSeen_) return true;  // evidence alone cannot tell an overflow
  return (pathLossSeen_ && now - pathLossAt_ <= kResendPathLossMemory) || lossyLinks(now) != 0;
}

uint64_t reorderBuffer::mapsCoverBelow(SteadyTime now) const {
  uint64_t below = kReorderNoSequence;
  for (int l = 0; l < kReorderEvidenceLinks; ++l) {
    if (!heardLately(l, now)) continue;
    below = std::min(below, mapBelow_[l]);
  }
  return below;
}

bool reorderBuffer::siblingHasRoom(int link, SteadyTime now) const {
  for (int l = 0; l < kReorderEvidenceLinks; ++l) {
    if (l == link || lastCarried_[l] == SteadyTime{} || now - lastCarried_[l] > kResendSiblingRecent) continue;
    if (lastQueue_[l] < kResendLowQueue) return true;
  }
  return false;
}

void reorderBuffer::linkSent(int link, const linkMap& map, double queue, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (!ask_) return;
  mapsSeen_ = true;
  if (lastMapAt_ == SteadyTime{} || now - lastMapAt_ > kResendQuietSpell) transferStart_ = now;
  lastMapAt_ = now;
  const int overflowLosses = now - transferStart_ < kResendYoungTransfer ? options_.youngOverflowLosses : 2;
  double peak = queue;
  const bool known = link >= 0 && link < kReorderEvidenceLinks;
  if (known) {
    // The peak falls with time, not with the count of maps, which now come
    // at different rates (with a probe, or between probes).
    const double spans = lastMapOf_[link] == SteadyTime{}
                             ? 0
                             : std::chrono::duration<double>(now - lastMapOf_[link]) / kResendLossSpan;
    lastMapOf_[link] = now;
    queuePeak_[link] =
        std::max(queue, std::pow(kResendQueuePeakDecay, std::max(spans, 0.0)) * queuePeak_[link]);
    peak = queuePeak_[link];
    lastQueue_[link] = queue;
    if (map.count > 0) lastCarried_[link] = now;
    mapBelow_[link] = std::max(mapBelow_[link], map.first + map.count);
  }
  // One pass: whether the map names one missing number or more, and the ask
  // for them.
  int missing = 0;
  bool room = pending_.size() < kResendPendingMax;
  askBuilder ask;
  for (uint64_t i = 0; i < map.count && (room || missing < overflowLosses); ++i) {
    const uint64_t n = map.first + i;
    if (n < next_ || !map.has(n)) continue;
    if (!slots_.contains(n)) ++missing;
    room = room && addToAsk(n, ask);
  }
  // The burst: what this link's maps showed missing within the span.
  int burst = missing;
  if (known) {
    if (now - spanStart_[link] >= kResendLossSpan || spanStart_[link] == SteadyTime{}) {
      spanStart_[link] = now;
      spanMissing_[link] = 0;
    }
    spanMissing_[link] += missing;
    burst = spanMissing_[link];
  }
  const bool lowQueueLoss = missing > 0 && (queue < kResendLowQueue || queue < kResendPathLossQueueShare * peak);
  // Holes the links proved lost while the gate was closed wait for their
  // maps; once it opens, they are asked for like any other.
  if (lowQueueLoss && !asksWanted(now)) askedBelow_ = std::min(askedBelow_, next_);
  if (lowQueueLoss) {
    pathLossSeen_ = true;
    pathLossAt_ = now;
  }
  if (lowQueueLoss && known) {
    ownLosses_[link][ownLossNext_[link]] = now;
    ownLossNext_[link] = (ownLossNext_[link] + 1) % kLossyLinkLosses;
    ownLossCount_[link] = std::min(ownLossCount_[link] + 1, kLossyLinkLosses);
  }
  // A lone number missing (in a transfer's first seconds, up to three, or a
  // burst while another link has room: kResendSiblingRecent) is
  // asked for even at a high queue, without opening the gate: a buffer that
  // overflows under a sender sending too much drops several of a probe
  // interval's packets, while a path that loses now and then drops one, and
  // right after a quiet spell, when a transfer starts, the queue's peak is
  // only as high as its first rise. A sender that loses its first packets
  // leaves its start early and then climbs slowly.
  if (asksWanted(now) || burst < overflowLosses || siblingHasRoom(link, now)) {
    sendAsk(ask, now);
    return;
  }
  // Not asked for: the numbers missing here are lost on their own link (it
  // delivers in order and this probe came after them), so the packets behind
  // them need not wait for the slower links to prove it. Without parity only:
  // with it a lost number may still be rebuilt.
  if (missing == 0 || evidenceBlock_ > 0) return;
  // Numbers below next_ are passed and never looked up again: pruned here,
  // where the set grows, rather than on every delivery.
  mapLost_.erase(mapLost_.begin(), mapLost_.lower_bound(next_));
  for (uint64_t i = 0; i < map.count && mapLost_.size() < kReorderMapLostMax; ++i) {
    const uint64_t n = map.first + i;
    if (n >= next_ && map.has(n) && !slots_.contains(n)) mapLost_.insert(n);
  }
  flush(now, false);
}

bool reorderBuffer::awaitingResend(SteadyTime now, SteadyTime heldSince, uint64_t& skipLimit) {
  // While most asks go unanswered (the links are overloaded, or the sender
  // no longer has the packets), holding for them only stalls the stream: the
  // asks still go out, and a resend that comes is passed on late. Nor does a
  // packet wait longer than the two waits together, however many asked holes
  // lie before it: waits in a row would outlast the sender's retransmission
  // timer. Nor do bare acknowledgements wait (setResendAsk).
  if (resendScore_ < kResendHoldScore || now - heldSince > maxWait_ + resendWait_ || heldWorthWaiting_ == 0) {
    return false;
  }
  if (const auto covering = coveringAsk(next_); covering != pending_.end()) {
    if (covering->second.deadline >= now) return true;
    expireAsk(covering);
  }
  auto it = pending_.upper_bound(next_);
  while (it != pending_.end() && it->second.deadline < now) {
    const auto at = it++;
    expireAsk(at);
  }
  if (it != pending_.end()) skipLimit = std::min(skipLimit, it->first);
  return false;
}

void reorderBuffer::flush(SteadyTime now, bool timeRule) {
  if (timeRule && !pending_.empty()) expireAsks(now);
  const uint64_t lostBelow = provenLostBelow(now);
  if (ask_ && lostBelow > askedBelow_) askLost(lostBelow, now);
  // While maps come in and the gate is closed, each loss is the map's to
  // judge (a lone one is asked for, an overflow given up at once): a hole the
  // links prove lost waits for its own link's map, until every link's maps
  // have passed it (the one naming it was lost) or, should a link's maps stop,
  // for kReorderMapWait.
  // Given up at once, the losses of a lossy slow link, whose data passes a
  // hole before its probe does, reached the stream's sender and, with no map
  // left to show them, never opened the gate.
  uint64_t skipBelow = lostBelow;
  if (ask_ && mapsSeen_ && evidenceBlock_ == 0 && lostBelow > next_ && !asksWanted(now)) {
    if (provenHole_ != next_) {
      provenHole_ = next_;
      provenAt_ = now;
    }
    if (now - provenAt_ < kReorderMapWait) {
      const uint64_t covered = mapsCoverBelow(now);
      skipBelow = std::max(next_, std::min(lostBelow, covered));
      // Every link's maps passed the hole and none named it: the map that
      // did was lost (a lossy link loses its maps as well as its data). A
      // lone number is asked for, as a lone loss is at any queue; a longer
      // hole may be an overflow, and goes to the stream's sender. Given up,
      // such a loss on a slow lossy link reached a CUBIC sender in its start
      // now and then, and the download crawled.
      const bool lone = !slots_.empty() && slots_.begin()->first == next_ + 1;
      if (covered > next_ && lone && unnamedAsked_ != next_ && !mapLost_.contains(next_) &&
          coveringAsk(next_) == pending_.end() && pending_.size() < kResendPendingMax) {
        unnamedAsked_ = next_;
        askBuilder ask;
        addToAsk(next_, ask);
        sendAsk(ask, now);
      }
    }
  }
  while (!slots_.empty()) {
    const auto first = slots_.begin();
    if (first->first != next_) {
      // A hole. Give up on the numbers the links prove lost; give up on the
      // whole hole when a held packet is too far ahead, or (on a tick) when the
      // packet right behind it has waited longer than maxWait: every number
      // below that packet was sent before it, so none is still within the
      // links' delay spread. Each hole is judged by its own packet's age, not
      // by a wait that restarts at every delivery: when a link dies, the holes
      // it leaves behind every few packets must not each wait in turn, which
      // stalls the stream.
      // A number asked for again waits for its packet until its ask's time
      // is up, unless the held packets run too far ahead.
      uint64_t to = std::max(next_, std::min(first->first, skipBelow));
      while (to < first->first && mapLost_.contains(to)) ++to;
      const bool tooFarAhead = slots_.rbegin()->first - next_ > options_.aheadLimit;  // no wrap: held >= next_
      const bool waitedTooLong = timeRule && now - first->second.origin.arrived > maxWait_;
      if (tooFarAhead || waitedTooLong) to = first->first;
      if (!tooFarAhead) {
        if (awaitingResend(now, first->second.origin.arrived, to)) break;
      }
      if (to <= next_) break;
      skipTo(to);
      continue;
    }
    slotMap::node_type node = slots_.extract(first);
    if (!node.mapped().bareAck) --heldWorthWaiting_;
    if (options_.deliverLate) clearMark(next_);
    ++next_;
    deliver_(node.mapped().bytes, node.mapped().origin, now);
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
  }
}

void reorderBuffer::markSkipped(uint64_t from, uint64_t to) {
  // Only the newest window's worth can be told apart later.
  if (to - from > kReorderLateWindow) from = to - kReorderLateWindow;
  for (uint64_t n = from; n < to; ++n) {
    const uint64_t bit = n % kReorderLateWindow;
    skippedMarks_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

void reorderBuffer::clearMark(uint64_t sequence) {
  const uint64_t bit = sequence % kReorderLateWindow;
  skippedMarks_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

bool reorderBuffer::takeSkipped(uint64_t sequence) {
  // Every number in [next_ - window, next_) had its mark written when next_
  // passed it: set by a skip, cleared by a delivery. Older ones share bits
  // with newer numbers and cannot be told apart.
  if (next_ - sequence > kReorderLateWindow) return false;
  const uint64_t bit = sequence % kReorderLateWindow;
  const uint64_t mask = uint64_t{1} << (bit % 64);
  if ((skippedMarks_[bit / 64] & mask) == 0) return false;
  skippedMarks_[bit / 64] &= ~mask;
  return true;
}

}  // namespace korvane
