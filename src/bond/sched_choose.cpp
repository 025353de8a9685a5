/*
 * Turns a packet, a strategy and a snapshot of the links into a link index plus a traffic class.
 * Links are first reduced to the eligible ones, and the strategy matters only when at least two
 * remain. Placement then runs through a chain of fallbacks, from cached flow, short queue or fast
 * lane down to the scheduler's general pick. Parity placement and the striping test work on the
 * same kind of link snapshot, the latter without the scheduler.
 */
#include "bond/sched_choose.h"

#include <algorithm>

#include "bond/flow_hash.h"

namespace korvane {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr double kStripeMaxLoss = 0.02;
constexpr double kStripeMaxRttSpread = 0.045;

int fastLaneOrPick(const schedContext& ctx, const eligibleList& eligible, double bytes) {
  const int lane = ctx.sched.fastLane(ctx.links, eligible, bytes, ctx.now);
  if (lane >= 0) return lane;
  return ctx.sched.pick(ctx.links, eligible, bytes, kNoLink, ctx.now);
}

// Larger packets skip the fast lane: 460 bytes still tries it, 461 goes straight to the general
// pick.
int smallFastLaneElsePick(const schedContext& ctx, const eligibleList& eligible, size_t size) {
  if (size <= kFastLaneMaxBytes) {
    const int lane = ctx.sched.fastLane(ctx.links, eligible, static_cast<double>(size), ctx.now);
    if (lane >= 0) return lane;
  }
  return ctx.sched.pick(ctx.links, eligible, static_cast<double>(size), kNoLink, ctx.now);
}

// A large TCP packet under "game" or "latency" while the peer answers rate
// probes: a link whose queue is short, or shed. False when the model knows no
// link (the strategy's own placement then applies).
bool placeShortQueued(pathChoice& choice, const schedContext& ctx, const eligibleList& eligible, size_t size) {
  if (size <= kFastLaneMaxBytes) return false;
  const int link = ctx.sched.pickShort(ctx.links, eligible, static_cast<double>(size), ctx.now, kLatencyQueueCap);
  if (link == -1) return false;
  // Shedding returns true with link -1, so the caller stops here and the session drops the packet;
  // returning false would let the fallback place it after all.
  choice.link = link == kSchedShed ? -1 : link;
  return true;
}

}  // namespace

schedStrategy parseStrategy(std::string_view name) {
  if (name == "flow") return schedStrategy::flow;
  if (name == "game") return schedStrategy::game;
  if (name == "latency") return schedStrategy::latency;
  // "auto" itself matches no test above and arrives here like an unknown name.
  return schedStrategy::automatic;
}

std::string_view strategyText(schedStrategy strategy) {
  switch (strategy) {
    case schedStrategy::flow:
      return "flow";
    case schedStrategy::game:
      return "game";
    case schedStrategy::latency:
      return "latency";
    case schedStrategy::automatic:
      break;
  }
  return "auto";
}

pathChoice choosePath(std::span<const uint8_t> packet, schedStrategy strategy, const schedContext& ctx) {
  pathChoice choice;
  // Byte 9 of an IPv4 header is the protocol. A shorter packet reads as 0, hence class 1 and
  // neither TCP nor UDP below.
  const uint8_t proto = packet.size() > 9 ? packet[9] : 0;
  choice.trafficClass = proto == kProtoTcp ? 0 : 1;

  const eligibleList eligible = eligiblePaths(ctx.links);
  int count = 0;
  // Holds the last eligible index, so it is meaningful only when count is 1.
  int only = -1;
  for (int i = 0; i < kSchedMaxLinks; ++i) {
    if (eligible[i]) {
      ++count;
      only = i;
    }
  }
  if (count == 0) return choice;
  // A sole link is taken without asking the scheduler, so "game" and "latency" shed nothing here
  // and "flow" caches nothing.
  if (count == 1) {
    choice.link = only;
    return choice;
  }

  const double bytes = static_cast<double>(packet.size());
  switch (strategy) {
    case schedStrategy::flow: {
      const uint64_t h = flowHash(packet);
      {
        std::lock_guard lock(ctx.flowMu);
        const int cached = ctx.flows.cachedFlow(h, ctx.links);
        if (cached >= 0) {
          choice.link = cached;
          return choice;
        }
      }
      choice.link = ctx.sched.pick(ctx.links, eligible, bytes, kNoLink, ctx.now);
      // A failed pick is not cached, so the flow's next packet tries again.
      if (choice.link >= 0) {
        std::lock_guard lock(ctx.flowMu);
        ctx.flows.cacheFlow(h, choice.link);
      }
      return choice;
    }
    case schedStrategy::game:
      if (proto == kProtoTcp && placeShortQueued(choice, ctx, eligible, packet.size())) return choice;
      // A 1200-byte UDP packet tries the fast lane, while a 1200-byte TCP packet that got no
      // short-queue answer goes to the general pick.
      choice.link = proto == kProtoUdp ? fastLaneOrPick(ctx, eligible, bytes)
                                       : smallFastLaneElsePick(ctx, eligible, packet.size());
      return choice;
    case schedStrategy::latency:
      if (proto == kProtoTcp && placeShortQueued(choice, ctx, eligible, packet.size())) return choice;
      choice.link = fastLaneOrPick(ctx, eligible, bytes);
      return choice;
    case schedStrategy::automatic:
      break;
  }
  choice.link = smallFastLaneElsePick(ctx, eligible, packet.size());
  return choice;
}

int pickPathExcept(std::span<const linkView> links, linkSched& sched, int dataLink, SteadyTime now) {
  const eligibleList eligible = eligiblePaths(links);
  const int other = sched.pick(links, eligible, kParityChargeBytes, dataLink, now);
  if (other >= 0) return other;
  return sched.pick(links, eligible, kParityChargeBytes, kNoLink, now);
}

bool stripingSafe(std::span<const linkView> links) {
  bool any = false;
  bool first = true;
  double lo = 0;
  double hi = 0;
  for (const linkView& link : links) {
    // An RTT of 0 means no sample yet; counting it would pull the minimum to 0 and inflate the
    // spread.
    if (!link.enabled || !link.alive || link.rtt <= 0) continue;
    if (!first && link.loss > kStripeMaxLoss) return false;
    if (first) {
      lo = hi = link.rtt;
      first = false;
    } else {
      lo = std::min(lo, link.rtt);
      hi = std::max(hi, link.rtt);
    }
    any = true;
  }
  // RTTs of 20 and 60 ms spread 40 ms and pass; 20 and 70 ms fail. A single link has spread 0.
  return any && hi - lo <= kStripeMaxRttSpread;
}

}  // namespace korvane
