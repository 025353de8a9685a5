// The behaviour of one emulated link: rate, one-way delay, jitter and loss,
// applied to each direction of the link independently.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::lab {

struct LinkShape {
  double rateMbit = 50;  // serialisation rate in Mbit/s of IP bytes; 0 means unlimited
  double delayMs = 10;   // one-way delay added to every packet
  double jitterMs = 0;   // each packet's delay varies uniformly within +/- jitter
  double lossPct = 0;    // Bernoulli loss per packet, in percent
  bool reorder = false;  // let jitter reorder packets (off: release order = arrival order)

  bool operator==(const LinkShape&) const = default;
};

// No rate limit, delay, jitter or loss: what a link without the emulator is.
inline bool unshaped(const LinkShape& shape) {
  return shape.rateMbit == 0 && shape.delayMs == 0 && shape.jitterMs == 0 && shape.lossPct == 0;
}

// Upper bounds accepted for a shape; they keep the queue arithmetic in range.
inline constexpr double kMaxRateMbit = 100'000;
inline constexpr double kMaxDelayMs = 60'000;

// Applies one "key=value" assignment (keys rate, delay, jitter, loss, reorder;
// reorder takes on/off/1/0/true/false). Leaves `shape` unchanged on error.
Result<void> applyAssignment(LinkShape& shape, std::string_view assignment);
// Applies every assignment, all or nothing.
Result<void> applyAssignments(LinkShape& shape, const std::vector<std::string>& assignments);

// "rate=50 delay=10 jitter=0 loss=0 reorder=off", which applyAssignments reads back.
std::string formatShape(const LinkShape& shape);

// Parses a finite, non-negative decimal number ("12", "0.5"); nothing else.
Result<double> parseNonNegative(std::string_view text);

// Per-link values from a command-line list "a,b,c": one value applies to every
// link, otherwise there must be exactly `links` values.
Result<std::vector<double>> parsePerLinkList(std::string_view text, int links);

}  // namespace korvane::lab
