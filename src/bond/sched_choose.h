// Link choice for each packet the session sends: the strategies, parity
// placement and the striping-safety test shown on the dashboard.
//
// The session builds a linkView array of its links (sched.h) for each call and
// passes its scheduler, its flow cache and the session mutex that guards that
// cache. Nothing here allocates per packet.
//
// Locks: choosePath takes `flowMu` (the session's `mu`) only around the cache
// look-up and the cache insert, and the scheduler's own lock inside each
// scheduler call; the two are never held together. The caller must hold
// neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "bond/flow_cache.h"
#include "bond/sched.h"

namespace korvane {

enum class schedStrategy : uint8_t { automatic, flow, game, latency };

// "auto", "flow", "game" or "latency"; anything else (also "") is automatic.
schedStrategy parseStrategy(std::string_view name);
std::string_view strategyText(schedStrategy strategy);

// The session's strategy: replaced atomically while traffic flows, so a change
// applies from the next packet. Safe from any thread.
class strategySetting {
 public:
  explicit strategySetting(std::string_view name = "auto") { set(name); }
  // setStrategy: stores the name if it is one of the four, else "auto".
  void set(std::string_view name) { value_.store(parseStrategy(name), std::memory_order_relaxed); }
  schedStrategy get() const { return value_.load(std::memory_order_relaxed); }
  // strategyName.
  std::string_view name() const { return strategyText(get()); }

 private:
  std::atomic<schedStrategy> value_;
};

// Packets up to this size are candidates for the fast lane under "auto" and
// "game".
inline constexpr size_t kFastLaneMaxBytes = 460;
// Byte count charged for one parity shard.
inline constexpr double kParityChargeBytes = 1400;
// Under "game" and "latency", a TCP packet larger than the fast lane's takes a
// link only while that link's modelled queue is shorter than this, and is
// dropped when none is: a bulk upload then backs off before the links' own
// buffers fill, and the small packets that the fast lane carries meet at most
// this much queue.
inline constexpr double kLatencyQueueCap = 0.010;

struct pathChoice {
  int link = -1;             // index into the session's links, -1 for none (or shed)
  uint8_t trafficClass = 1;  // 0 ordered (TCP), 1 direct
};

// What choosePath needs of the session.
struct schedContext {
  std::span<const linkView> links;  // every link, in session order
  linkSched& sched;
  flowCache& flows;
  std::mutex& flowMu;  // the session's `mu`, guarding `flows`
  SteadyTime now{};    // for arrival-order placement (sched.h)
};

// Chooses a link for one IPv4 packet (at least 20 bytes) and returns it with the
// packet's traffic class (0 only for IP protocol 6).
pathChoice choosePath(std::span<const uint8_t> packet, schedStrategy strategy, const schedContext& ctx);

// A link for a parity shard, preferably not `dataLink`: pick 1400 bytes leaving
// dataLink out, else pick with nothing left out. -1 when no link is usable (the
// session then uses dataLink itself).
int pickPathExcept(std::span<const linkView> links, linkSched& sched, int dataLink, SteadyTime now = {});

// True when the enabled, alive links with an RTT sample are close enough in
// delay (spread at most 45 ms) and, except the first, lose at most 2 %, for one
// flow to be spread over all of them. False with no such link.
bool stripingSafe(std::span<const linkView> links);

}  // namespace korvane
