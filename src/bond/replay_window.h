// The receive side's replay window: 4096 bits behind the highest counter
// accepted so far. Pure and not thread-safe; the channel calls it under its
// receive lock, and only for packets whose tag has verified.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvane {

class ReplayWindow {
 public:
  static constexpr uint64_t kBits = 4096;
  static constexpr size_t kWords = kBits / 64;

  // Whether `counter` is new; records it when it is. Refused are counters 4095
  // or more below the highest accepted one (seen or not), counters already
  // accepted, and 2^64 - 1, which would wrap the front.
  bool replayAccept(uint64_t counter);

  // One more than the highest accepted counter; 0 before the first.
  uint64_t nextExpected() const { return nextExpected_; }

 private:
  // Bit d (bit d % 64 of word d / 64) set: counter nextExpected_ - 1 - d was
  // accepted. Bit 0 is the highest accepted counter.
  std::array<uint64_t, kWords> bitmap_{};
  uint64_t nextExpected_ = 0;
};

}  // namespace korvane
