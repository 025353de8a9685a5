// Puts ordered (class 0) traffic back in sequence.
//
// Packets arrive in any order over links with different delays; the buffer
// delivers them in strictly increasing sequence order, waiting at most
// `maxWait` for a missing number (a hole) before skipping it. A packet more
// than 128 numbers ahead of the next expected one skips the hole at once.
//
// Thread-safety: every operation takes `mu`. `deliver` runs with `mu` held, so
// deliveries never overlap and keep their order; the callback must not call back
// into the buffer. Time is passed in by the caller (the reader and housekeeping
// loops own the clock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.h"

namespace korvane {

inline constexpr auto kReorderMinWait = std::chrono::milliseconds(15);
inline constexpr auto kReorderMaxWait = std::chrono::milliseconds(200);
inline constexpr auto kReorderDefaultWait = std::chrono::milliseconds(20);
// A held packet further ahead than this gives up on the hole at once.
inline constexpr uint64_t kReorderAheadLimit = 128;

struct reorderStats {
  uint64_t skipped = 0;  // sequence numbers given up on, in total
  size_t held = 0;       // packets waiting behind a hole
};

class reorderBuffer {
 public:
  using deliverFn = std::function<void(std::span<const uint8_t>)>;

  explicit reorderBuffer(deliverFn deliver, SteadyClock::duration maxWait = kReorderDefaultWait);

  // Clamps to 15 ms .. 200 ms.
  void setMaxWait(SteadyClock::duration wait);
  SteadyClock::duration maxWait() const;

  // Takes packet `sequence` (copied) and delivers whatever became deliverable.
  // Late packets and duplicates of delivered ones are dropped; a second copy of
  // a held number keeps the first.
  void add(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now);

  // Delivers what became deliverable and gives up on a hole that has waited
  // longer than maxWait.
  void tick(SteadyTime now);

  reorderStats stats() const;
  // The next sequence number to deliver.
  uint64_t next() const;

 private:
  using slotMap = std::map<uint64_t, std::vector<uint8_t>>;

  void flush(SteadyTime now, bool timeRule);  // mu held

  mutable std::mutex mu_;
  const deliverFn deliver_;
  uint64_t next_ = 0;                  // guarded by mu_
  slotMap slots_;                      // guarded by mu_; only numbers >= next_
  std::optional<SteadyTime> gapSince_; // guarded by mu_; set while packets are held
  uint64_t skipped_ = 0;               // guarded by mu_
  SteadyClock::duration maxWait_;      // guarded by mu_
  // Map nodes of delivered packets, reused so steady reordering does not
  // allocate. Guarded by mu_.
  std::vector<slotMap::node_type> spare_;
};

}  // namespace korvane
