#include "bond/delay_equalizer.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "bond/flow_hash.h"
#include "bond/tcp_segment.h"

namespace korvane {

namespace {
constexpr auto kDelayWindow = std::chrono::seconds(10);
// A newest sample older than this no longer tells the link's queue.
constexpr auto kLatestFresh = std::chrono::milliseconds(100);
// Flows quiet this long are forgotten (checked about once a second).
constexpr auto kFlowForget = std::chrono::seconds(30);
constexpr auto kForgetEvery = std::chrono::seconds(1);
// Beyond this many followed flows, new ones are not followed (and not held).
constexpr size_t kMaxFlows = 65536;
constexpr size_t kSpareBuffers = 512;
constexpr int64_t kJitterStepMax = 100'000'000;
// A link's late edge lies this many jitters above its base delay: with delays
// spread evenly over a range, twice the mean step lands a little past the
// middle of it.
constexpr double kJitterWeight = 2;

bool seenWithin(SteadyTime seen, SteadyTime now, SteadyClock::duration span) {
  return seen != SteadyTime{} && now - seen <= span;
}

// What the equalizer needs to know of a packet.
struct packetKind {
  bool tcp = false;
  // The packet may wait: a TCP segment that carries data, or one of the
  // handshake (SYN, SYN and ACK), whose round trip both ends take as their
  // first sample. Bare acknowledgements go at once (unless one of their
  // flow's packets still waits), so the direction that only acknowledges adds
  // no delay of its own: its small packets are spread over links too, and
  // holding them would add the slow link's delay twice to the round trip.
  // Anything not plain TCP may wait.
  bool mayWait = true;
  // A connection's opening (SYN without ACK). It waits as a young
  // connection's data does, at least as long as the last held packet did
  // when it follows one within a second, and never overtakes a held packet of
  // whatever flow: a program that ends an exchange and at once connects again
  // to the same server (back-to-back test runs, a client that reconnects) is
  // then seen by the server with the pause it left between the two, as over
  // one link. Released at once, an opening came right behind the held end of
  // the previous exchange, and a server that listens anew after each exchange
  // reset it.
  bool opening = false;
};

packetKind classify(std::span<const uint8_t> p) {
  const std::optional<tcpSegmentFacts> tcp = tcpSegmentOf(p);
  if (!tcp) return {};
  const bool syn = (tcp->flags & kTcpSyn) != 0;
  const bool ack = (tcp->flags & kTcpAck) != 0;
  return {.tcp = true, .mayWait = syn || tcp->payload > 0, .opening = syn && !ack};
}
}  // namespace

delayEqualizer::delayEqualizer(deliverFn deliver) : deliver_(std::move(deliver)) {}

void delayEqualizer::noteProbe(int link, int arrivedOn, int64_t sentAtNanos, SteadyTime arrived) {
  if (link < 0 || link >= kEqualizerLinks) return;
  // Wrapping difference: only differences between links are ever used.
  const int64_t sample = stampDiff(steadyNanos(arrived), sentAtNanos);
  std::lock_guard lock(mu_);
  linkDelay& d = links_[link];
  if (!d.known) {
    d.known = true;
    d.windowMin.fill(sample);
    d.windowStart = arrived;
  } else if (arrived - d.windowStart >= kDelayWindow) {
    // Shift by as many windows as went by; a window with no sample keeps the
    // next one's minimum.
    const auto windows = (arrived - d.windowStart) / kDelayWindow;
    for (int64_t i = 0; i < std::min<int64_t>(windows, 3); ++i) {
      d.windowMin[2] = d.windowMin[1];
      d.windowMin[1] = d.windowMin[0];
      d.windowMin[0] = sample;
    }
    d.windowStart += windows * kDelayWindow;
  }
  d.windowMin[0] = std::min(d.windowMin[0], sample);
  if (d.latestAt != SteadyTime{}) {
    // The link's jitter: the mean step between its samples in turn, as RTP
    // receivers measure it (gain 1/16). A step beyond kJitterStepMax is a
    // queue building or a clock jump, not jitter.
    const auto step =
        static_cast<double>(std::min<int64_t>(std::llabs(stampDiff(sample, d.latest)), kJitterStepMax));
    d.jitter += (step - d.jitter) / 16;
  }
  d.latest = sample;
  d.latestAt = arrived;
  d.arrivedOn = arrivedOn;
}

void delayEqualizer::setLiveLinks(uint32_t mask) {
  std::lock_guard lock(mu_);
  liveMask_ = mask;
}

bool delayEqualizer::live(const linkDelay& d) const {
  return d.arrivedOn >= 0 && d.arrivedOn < 32 && (liveMask_ & (uint32_t{1} << d.arrivedOn)) != 0;
}

double delayEqualizer::queueOf(int link) const {
  if (link < 0 || link >= kEqualizerLinks) return 0;
  std::lock_guard lock(mu_);
  const linkDelay& d = links_[link];
  if (!d.known) return 0;
  const int64_t above = stampDiff(d.latest, baseDelay(d));
  return std::max<int64_t>(above, 0) / 1e9;
}

int64_t delayEqualizer::baseDelay(const linkDelay& d) const {
  return *std::min_element(d.windowMin.begin(), d.windowMin.end());
}

int64_t delayEqualizer::lateEdge(const linkDelay& d) const {
  return stampDiff(baseDelay(d), -static_cast<int64_t>(kJitterWeight * d.jitter));
}

SteadyClock::duration delayEqualizer::holdFor(const flowState& flow, int link, bool young,
                                              SteadyTime now) const {
  if (link < 0 || link >= kEqualizerLinks || !links_[link].known) return SteadyClock::duration::zero();
  constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  int64_t slowestUsed = kNone, slowestLive = kNone, fastestLive = std::numeric_limits<int64_t>::max();
  // Each link counts with its late edge, not its least delay. On a link whose
  // delay varies by itself (a radio link's jitter) the least sample of 20-30 s
  // is its rare low: held to it, a striped flow's packets came out ahead of
  // most of the slowest link's, whose arrival then held the stream anyway, and
  // a young flow's half-way hold, reckoned from the lows, gave a delay-based
  // sender a smallest round trip of 16 ms on a path of 41. It kept too little
  // in flight: with 2, 4 and 8 ms of jitter on links 5, 15 and 30 ms one way,
  // BBR uploads carried 54-57 Mbit/s where clean links carry 88.
  for (int l = 0; l < kEqualizerLinks; ++l) {
    if (!links_[l].known || !live(links_[l])) continue;
    const int64_t edge = lateEdge(links_[l]);
    slowestLive = std::max(slowestLive, edge);
    fastestLive = std::min(fastestLive, edge);
    if (seenWithin(flow.linkSeen[l], now, kEqualizerStripeMemory)) slowestUsed = std::max(slowestUsed, edge);
  }
  if (slowestLive == kNone || (!young && slowestUsed == kNone)) return SteadyClock::duration::zero();
  // When the packet should come out, on the links' common delay scale: an
  // older flow with the slowest link it uses; a young one no earlier than
  // half-way between the fastest and the slowest live link as well.
  //
  // Half-way: a delay-based sender keeps twice its smallest round trip's
  // worth in flight, so a smallest round trip half-way between the fastest
  // link's and the slowest's already lets it fill the striped path it may
  // grow into (twice that is the slow link's delay plus the fast link's and
  // two returns), and a short exchange pays half. In the lab (5/15/30 ms)
  // the half kept a delay-based flow at the full hold's throughput; a quarter
  // lost 7 % of it.
  //
  // Not the whole way to a link the young flow does not use yet: a loss-based
  // sender leaves its slow start when its round trip rises by 4-16 ms, and
  // the round trip rose by the other half of the spread as soon as a young
  // flow's second link made it striped. Over links 5, 40 and 80 ms one way,
  // where the quickest link is kept short and every flow of more than a few
  // packets is striped at once, CUBIC then left its start at 30-50 packets
  // and took 3-4 s to fill the bond. Now the round trip rises once, when the
  // slowest link is needed, by which time the quicker links are full.
  int64_t due = slowestUsed;
  if (young) {
    // The spread halved as an unsigned number, then added modulo 2^64.
    const auto halfSpread = static_cast<int64_t>(static_cast<uint64_t>(stampDiff(slowestLive, fastestLive)) / 2);
    const int64_t halfWay = stampDiff(fastestLive, -halfSpread);
    due = std::max(due, halfWay);
  }
  const linkDelay& own = links_[link];
  const int64_t ownDelay = seenWithin(own.latestAt, now, kLatestFresh) ? own.latest : baseDelay(own);
  // Samples carry the peer's clock stamps, which may be anything: the
  // difference wraps like the samples themselves, and the cap below bounds it.
  const auto hold = std::chrono::nanoseconds(stampDiff(due, ownDelay));
  if (hold < kEqualizerMinHold) return SteadyClock::duration::zero();
  return std::min<SteadyClock::duration>(hold, kEqualizerMaxHold);
}

void delayEqualizer::offer(std::span<const uint8_t> packet, int link, SteadyTime arrived, SteadyTime now,
                           bool holdYoung) {
  std::lock_guard lock(mu_);
  deliverDue(now);
  const uint64_t key = flowHash(packet);
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (flows_.size() >= kMaxFlows) {
      deliver_(packet);
      return;
    }
    it = flows_.emplace(key, flowState{.first = now}).first;
  }
  flowState& flow = it->second;
  flow.last = now;
  if (link >= 0 && link < kEqualizerLinks) flow.linkSeen[link] = now;

  const packetKind kind = classify(packet);
  // Only TCP is held while young: a connection learns its round trip from its
  // first exchanges, but name lookups, games and calls (each lookup a new
  // flow) keep the fastest link's delay unless they are striped.
  const bool young = holdYoung && kind.tcp && now - flow.first < kEqualizerYoungFlow;
  int links = 0;
  for (const SteadyTime seen : flow.linkSeen) links += seenWithin(seen, now, kEqualizerStripeMemory) ? 1 : 0;
  const bool striped = links >= 2;
  const bool held = (striped || young) && kind.mayWait;
  SteadyTime due = held ? arrived + holdFor(flow, link, young, now) : now;
  if (kind.opening && arrived - lastHeldArrived_ < kEqualizerOpeningMemory) {
    // An opening that follows a held packet waits as long as that one did,
    // so the pause the program left between them survives (see classify).
    due = std::max(due, arrived + lastHold_);
  }
  if (held && due > arrived) {
    lastHeldArrived_ = arrived;
    lastHold_ = due - arrived;
  }
  // A packet goes straight out unless it must wait, an earlier one of its
  // flow still waits (it would overtake it), or it opens a connection while
  // anything waits.
  if (flow.waiting == 0 && due <= now && !(kind.opening && !line_.empty())) {
    deliver_(packet);
    return;
  }
  if (line_.size() >= kEqualizerMaxHeld) {
    // Out of room: the oldest go early rather than anything being dropped.
    heldPacket& oldest = line_.front();
    if (auto f = flows_.find(oldest.flow); f != flows_.end()) --f->second.waiting;
    deliver_(oldest.bytes);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(oldest.bytes));
    line_.pop_front();
  }
  std::vector<uint8_t> bytes;
  if (!spare_.empty()) {
    bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  bytes.assign(packet.begin(), packet.end());
  // Due times never decrease along the line, which keeps each flow's order.
  const SteadyTime lineDue = line_.empty() ? due : std::max(due, line_.back().due);
  line_.push_back(heldPacket{.due = lineDue, .flow = key, .bytes = std::move(bytes)});
  ++flow.waiting;
  ++heldTotal_;
}

void delayEqualizer::release(SteadyTime now) {
  std::lock_guard lock(mu_);
  deliverDue(now);
  if (now - lastForget_ >= kForgetEvery) {
    lastForget_ = now;
    forgetQuietFlows(now);
  }
}

void delayEqualizer::deliverDue(SteadyTime now) {
  while (!line_.empty() && line_.front().due <= now) {
    heldPacket& first = line_.front();
    if (auto f = flows_.find(first.flow); f != flows_.end()) --f->second.waiting;
    deliver_(first.bytes);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(first.bytes));
    line_.pop_front();
  }
}

void delayEqualizer::forgetQuietFlows(SteadyTime now) {
  std::erase_if(flows_, [&](const auto& entry) {
    return entry.second.waiting == 0 && now - entry.second.last > kFlowForget;
  });
}

equalizerStats delayEqualizer::stats() const {
  std::lock_guard lock(mu_);
  return {heldTotal_, line_.size(), flows_.size()};
}

}  // namespace korvane
