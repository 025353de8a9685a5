#include "bond/replay_window.h"

namespace korvane {

bool ReplayWindow::replayAccept(uint64_t counter) {
  const uint64_t expected = nextExpected_;
  // The last counter would wrap the front to 0, after which every older
  // counter would look new again.
  if (counter == UINT64_MAX) return false;
  if (counter < expected && expected - counter >= kBits) return false;  // too old to judge

  if (counter < expected) {
    const uint64_t d = expected - 1 - counter;  // 0..4094
    const uint64_t mask = uint64_t{1} << (d % 64);
    uint64_t& word = bitmap_[d / 64];
    if ((word & mask) != 0) return false;
    word |= mask;
    return true;
  }

  const uint64_t s = counter - expected + 1;  // at least 1
  if (s > kBits - 1) {
    bitmap_.fill(0);
  } else {
    // Shift the whole window up by s bits, top word first so that every source
    // word is read before it is overwritten.
    const size_t q = static_cast<size_t>(s / 64);
    const unsigned r = static_cast<unsigned>(s % 64);
    for (size_t i = kWords; i-- > 0;) {
      uint64_t value = 0;
      if (i >= q) {
        value = bitmap_[i - q] << r;
        if (r != 0 && i >= q + 1) value |= bitmap_[i - q - 1] >> (64 - r);
      }
      bitmap_[i] = value;
    }
  }
  bitmap_[0] |= 1;
  nextExpected_ = counter + 1;
  return true;
}

}  // namespace korvane
