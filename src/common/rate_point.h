// One byte-counter sample of a rate window (engine totals, bond links, proxy
// links). A window is a list of these, oldest first.
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace korvane {

struct ratePoint {
  SteadyTime at;
  uint64_t up = 0;    // cumulative bytes sent at `at`
  uint64_t down = 0;  // cumulative bytes received at `at`
};

}  // namespace korvane
