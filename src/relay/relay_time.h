// The relay's notion of "now": pure relay logic takes it as an argument so
// tests control it; the reader and timer tasks read the clocks.
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace korvane {

struct relayNow {
  SteadyTime steady{};    // timers, expiry, reorder and FEC ages
  int64_t unixNanos = 0;  // wire time: ping stamps, link liveness

  int64_t unixSeconds() const { return unixNanos / 1'000'000'000; }
  static relayNow current() { return {steadyNow(), korvane::unixNanos()}; }
};

}  // namespace korvane
