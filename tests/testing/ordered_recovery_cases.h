// Arrival orders of FEC-protected ordered traffic, shared by the tests of both
// receiving ends (the client's session and the relay), which put it through
// the same FEC decoder and reorder buffer and must give the same result.
//
// The sender numbers six ordered packets 0..5 and protects them with 4:1 FEC:
// block 0 is 0..3, its parity shard is sent right after 3 and before 4. Number
// 1 never arrives as data. Two links carry the rest; each receiving end first
// gets a rate probe on both links saying nothing has been sent yet, which
// starts the reorder buffer's link-evidence rule (a hole every link has gone
// past is given up at once, unless its block's parity may still come).
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::testing {

inline constexpr int kRecoveryK = 4;
inline constexpr int kRecoveryP = 1;
inline constexpr uint64_t kRecoveryPackets = 6;

struct recoveryStep {
  enum kind { data, parity, waitOut } what = data;
  int link = 0;           // the sender's link index it arrives over
  uint64_t sequence = 0;  // data only
};

// Packet `sequence` arrives over link `link`.
inline recoveryStep dataOn(int link, uint64_t sequence) { return {recoveryStep::data, link, sequence}; }
// Block 0's parity shard arrives over link `link`.
inline recoveryStep parityOn(int link) { return {recoveryStep::parity, link, 0}; }
// Longer than the longest reorder wait passes and the housekeeping tick runs.
inline recoveryStep waitOut() { return {recoveryStep::waitOut, 0, 0}; }

struct recoveryCase {
  const char* name;
  std::vector<recoveryStep> steps;
  std::vector<uint64_t> delivered;  // numbers, in the order handed on
  uint64_t skipped;                 // holes given up
  uint64_t late;                    // skipped numbers handed on afterwards
  uint64_t rebuilt;                 // packets rebuilt from parity
};

inline std::vector<recoveryCase> recoveryCases() {
  return {
      {.name = "the parity overtakes the block's last data, which then rebuilds the hole",
       .steps = {dataOn(0, 0), dataOn(0, 2), parityOn(0), dataOn(0, 4), dataOn(1, 3), dataOn(1, 5)},
       .delivered = {0, 1, 2, 3, 4, 5},
       .skipped = 0,
       .late = 0,
       .rebuilt = 1},
      {.name = "the links pass the hole before the parity comes: the hole waits for it",
       .steps = {dataOn(0, 0), dataOn(0, 2), dataOn(1, 3), dataOn(0, 4), parityOn(1), dataOn(1, 5)},
       .delivered = {0, 1, 2, 3, 4, 5},
       .skipped = 0,
       .late = 0,
       .rebuilt = 1},
      {.name = "the parity is lost: the hole goes once both links passed the parity's place",
       .steps = {dataOn(0, 0), dataOn(0, 2), dataOn(1, 3), dataOn(0, 4), dataOn(1, 5)},
       .delivered = {0, 2, 3, 4, 5},
       .skipped = 1,
       .late = 0,
       .rebuilt = 0},
      {.name = "the parity comes after the links proved the hole lost: the rebuilt packet goes late, once",
       .steps = {dataOn(0, 0), dataOn(0, 2), dataOn(1, 3), dataOn(0, 4), dataOn(1, 5), parityOn(1),
                 dataOn(0, 1)},
       .delivered = {0, 2, 3, 4, 5, 1},
       .skipped = 1,
       .late = 1,
       .rebuilt = 1},
      {.name = "the wait runs out before the parity: the rebuilt packet goes late, once",
       .steps = {dataOn(0, 0), dataOn(0, 2), dataOn(1, 3), waitOut(), parityOn(1), dataOn(0, 1), dataOn(0, 4),
                 dataOn(1, 5)},
       .delivered = {0, 2, 3, 1, 4, 5},
       .skipped = 1,
       .late = 1,
       .rebuilt = 1},
      {.name = "the skipped packet itself turns up before the parity: the parity adds nothing",
       .steps = {dataOn(0, 0), dataOn(0, 2), dataOn(1, 3), waitOut(), dataOn(0, 1), parityOn(1), dataOn(0, 4),
                 dataOn(1, 5)},
       .delivered = {0, 2, 3, 1, 4, 5},
       .skipped = 1,
       .late = 1,
       .rebuilt = 0},
  };
}

}  // namespace korvane::testing
