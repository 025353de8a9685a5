// Holds the ordered packets of striped flows so that each reaches the
// application no earlier than the slowest link in use would bring it.
//
// Why: a TCP sender whose congestion control follows delay takes the smallest
// round trip it has seen for the path's and keeps in flight at most about
// twice what that round trip carries. A flow striped over links of 5 and 30 ms
// is delivered in order, so it lives with the slow link's delay; but whenever
// its few packets all fit on the fast link (the handshake, the start, the
// periodic drain such senders make) it is shown the fast link's, and then it
// keeps far too little in flight to fill the bond. Held here, every packet of
// such a flow comes out as late as over the slowest link, so the smallest
// round trip it sees is the one it lives with. A loss-based sender loses
// little: its striped data waited for the slow link anyway.
//
// Which packets: data and the handshake (never bare acknowledgements, whose
// direction needs no equalising), of flows that came over two or more links
// within the last ten seconds, to the slowest of those links, and of TCP flows
// in their first second (a sender learns its round trip from the handshake
// on, before anything is striped) at least half-way between the fastest and
// the slowest live link, unless the caller turns that off. A flow that has
// lived longer on one link (an interactive session, a small exchange on a
// quiet bond), and a UDP or ICMP flow that is not striped (a name lookup, a
// game), is never held. A connection's opening that follows a held packet
// within a second waits at least as long as that one did and never overtakes
// it, so a server sees the end of one exchange, and the pause after it,
// before the next connection of the same program.
//
// The delays come from the peer's rate probes: each carries the sender's clock,
// so arrival minus stamp is the link's one-way delay plus the (unknown, but
// common to every link) offset of the two clocks; only differences are used.
// A peer that sends no probes gets nothing held. The smallest sample of the
// last 20-30 s is the link's base delay; the newest one also holds the link's
// standing queue, which is subtracted from the hold (a packet that already
// waited in a queue needs no more waiting).
//
// Thread-safety: every operation takes `mu`, and `deliver` is called with it
// held, so the packets of a flow come out in the order they went in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/clock.h"

namespace korvane {

// Sender link indexes followed (as in the reorder buffer's evidence rule).
inline constexpr int kEqualizerLinks = 8;
// TCP flows younger than this are held whatever links they use.
inline constexpr auto kEqualizerYoungFlow = std::chrono::seconds(1);
// A connection's opening that arrives within this long of a held packet waits
// at least as long as that packet did.
inline constexpr auto kEqualizerOpeningMemory = std::chrono::seconds(1);
// A flow that came over two links within this long counts as striped.
inline constexpr auto kEqualizerStripeMemory = std::chrono::seconds(10);
// No packet is held longer than this, whatever the estimates say.
inline constexpr auto kEqualizerMaxHold = std::chrono::milliseconds(250);
// Holds shorter than this are not worth a copy.
inline constexpr auto kEqualizerMinHold = std::chrono::milliseconds(1);
// Packets waiting at most (a quarter second at 200 Mbit/s, 6 MB at most);
// beyond, the oldest go out early.
inline constexpr size_t kEqualizerMaxHeld = 4096;

struct equalizerStats {
  uint64_t held = 0;  // packets that were held, in total
  size_t waiting = 0; // packets held now
  size_t flows = 0;   // flows followed
};

class delayEqualizer {
 public:
  using deliverFn = std::function<void(std::span<const uint8_t>)>;

  explicit delayEqualizer(deliverFn deliver);

  // A rate probe stamped `sentAtNanos` by the sender, for its link `link`,
  // arrived at `arrived` on this end's link `arrivedOn` (the two ends number
  // their links each in its own way).
  void noteProbe(int link, int arrivedOn, int64_t sentAtNanos, SteadyTime arrived);
  // This end's links that are alive (bit i = link i): only their delays
  // count. Until it is first called, every link counts.
  void setLiveLinks(uint32_t mask);
  // The queue the newest probe of sender link `link` met on its way, in
  // seconds: its delay above the link's base delay; 0 while unknown.
  double queueOf(int link) const;

  // An ordered packet the reorder buffer released; it came over sender link
  // `link` (-1: unknown, such as one rebuilt from parity) at `arrived`.
  // Delivers it now or holds it, and delivers whatever held packet is due.
  // `holdYoung` false: a TCP flow in its first second is held only once
  // striped, like any other (the user chose the fastest link's latency for
  // new connections over a delay-based sender's throughput).
  void offer(std::span<const uint8_t> packet, int link, SteadyTime arrived, SteadyTime now, bool holdYoung = true);
  // Delivers the held packets that are due and forgets flows long quiet.
  void release(SteadyTime now);

  equalizerStats stats() const;

 private:
  struct linkDelay {
    bool known = false;
    int arrivedOn = 0;  // this end's link the newest probe came over
    // Minimum one-way delay sample (up to the clock offset) of the current
    // and the two previous 10 s windows.
    std::array<int64_t, 3> windowMin{};
    SteadyTime windowStart{};
    int64_t latest = 0;
    SteadyTime latestAt{};
    double jitter = 0;  // mean step between samples in turn, ns
  };
  struct flowState {
    SteadyTime first{};
    SteadyTime last{};
    std::array<SteadyTime, kEqualizerLinks> linkSeen{};
    size_t waiting = 0;  // packets of this flow held now
  };
  struct heldPacket {
    SteadyTime due{};
    uint64_t flow = 0;
    std::vector<uint8_t> bytes;
  };

  int64_t baseDelay(const linkDelay& d) const;
  // The base delay and the link's jitter above it (see holdFor).
  int64_t lateEdge(const linkDelay& d) const;
  bool live(const linkDelay& d) const;  // mu held
  // How long a packet of `flow` that came over `link` at `now` should wait.
  SteadyClock::duration holdFor(const flowState& flow, int link, bool young, SteadyTime now) const;
  void deliverDue(SteadyTime now);        // mu held
  void forgetQuietFlows(SteadyTime now);      // mu held

  mutable std::mutex mu_;
  const deliverFn deliver_;
  std::array<linkDelay, kEqualizerLinks> links_{};  // guarded by mu_
  uint32_t liveMask_ = ~uint32_t{0};                 // guarded by mu_
  std::unordered_map<uint64_t, flowState> flows_;    // guarded by mu_
  std::deque<heldPacket> line_;                      // guarded by mu_; due times never decrease
  std::vector<std::vector<uint8_t>> spare_;          // guarded by mu_
  uint64_t heldTotal_ = 0;                           // guarded by mu_
  SteadyTime lastForget_{};                          // guarded by mu_
  // The arrival and hold of the last packet held (for openings).
  SteadyTime lastHeldArrived_{};                     // guarded by mu_
  SteadyClock::duration lastHold_{};                 // guarded by mu_
};

}  // namespace korvane
