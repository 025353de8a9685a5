// The order in which a new connection tries the proxy's paths, and the
// smoothing of their connect times. Pure: the caller reads the counters and
// the clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

// How long a path that lost a dial to another path sorts after the others.
inline constexpr std::chrono::seconds kLostDialMemory{30};

struct dialCandidate {
  int64_t active = 0;         // open connections (0 for a missing path record)
  bool lostRecently = false;  // failed a dial that another path completed, within kLostDialMemory
};

// Indexes 0..n-1 ordered by: paths that lost a dial recently last; then fewer
// active connections first; among equals, rotation distance from
// `cursor` mod n. `appIndex`, when it names a path, goes first whatever its
// state: the user pinned the application to it.
std::vector<size_t> candidateOrder(const std::vector<dialCandidate>& paths, uint32_t cursor, int appIndex);

// The next smoothed connect time: the sample itself at first (old <= 0), then
// (3 * old + sample) / 4. A sample of 0 counts as 1.
int64_t smoothConnectTime(int64_t old, int64_t sampleMicros);

}  // namespace korvane
