// Clock helpers. Pure components take time as an argument; the loops that own
// them read these.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using Millis = std::chrono::milliseconds;

inline SteadyTime steadyNow() { return SteadyClock::now(); }
// A steady time as nanoseconds since the clock's (arbitrary) origin, for the
// wire where only differences between two stamps of one clock mean anything.
inline int64_t steadyNanos(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The difference of two clock stamps that came from a peer: taken modulo
// 2^64, so nonsense stamps give a nonsense value (which range checks and caps
// refuse) and never an overflow.
inline int64_t stampDiff(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Wall-clock time as used on the wire: handshake time stamps are Unix seconds,
// ping time stamps Unix nanoseconds.
inline int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace korvane
