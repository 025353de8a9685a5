/*
 * Checks the replay window in two ways: hand-written tables that pair each counter with its
 * expected verdict, and random walks compared with a set-based model. Each table and each walk
 * starts with a fresh ReplayWindow and feeds it one counter at a time. Every verdict depends on
 * the counters accepted before it, so the order of steps is part of the case.
 */
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "bond/replay_window.h"

namespace korvane {
namespace {

struct Step {
  uint64_t counter;
  bool accepted;
};

void runSteps(const std::vector<Step>& steps) {
  ReplayWindow window;
  for (size_t i = 0; i < steps.size(); ++i) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the trace names the step; later failures
    // may only follow from the first.
    SCOPED_TRACE(testing::Message() << "step " << i << " counter " << steps[i].counter);
    EXPECT_EQ(window.replayAccept(steps[i].counter), steps[i].accepted);
  }
}

TEST(ReplayWindowTest, AcceptsEachCounterOnceWithin4095BelowTheFrontAndNeverWraps) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"out of order then repeats",
       {{5, true}, {3, true}, {4, true}, {0, true}, {1, true}, {2, true},
        {5, false}, {3, false}, {4, false}, {0, false}, {1, false}, {2, false}}},
      {"4094 below the front is inside, 4095 below is too old",
       {{10000, true}, {5906, true}, {5906, false}, {5905, false}}},
      {"4095 below is too old even when never seen", {{10000, true}, {5905, false}}},
      {"a jump past the window clears it",
       {{0, true}, {99, true}, {100, true}, {20000, true}, {99, false}, {100, false},
        {16000, true}, {16000, false}, {20000, false}}},
      {"front itself is a duplicate", {{7, true}, {7, false}, {8, true}, {7, false}}},
      {"shifts of whole words keep old bits",
       {{0, true}, {64, true}, {128, true}, {0, false}, {64, false}, {1, true}, {63, true}}},
      {"a shift of exactly 4095 keeps the old front as the oldest bit",
       {{1, true}, {4096, true}, {1, false}, {2, true}, {0, false}}},
      {"the last counter would wrap the front: refused, and older ones stay refused",
       {{5, true}, {UINT64_MAX, false}, {5, false}, {4, true}, {4, false}}},
      {"counters just below the last are judged without wrapping",
       {{3, true}, {UINT64_MAX - 4095, true}, {UINT64_MAX - 1, true}, {UINT64_MAX - 4095, false},
        {UINT64_MAX - 4094, true}, {3, false}, {UINT64_MAX, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runSteps(c.steps);
  }
}

// The window against a plain model: a set of accepted counters, refusing
// anything 4095 or more below the highest. Random walks with small and large
// steps back and forth exercise every shift width, word boundary and clear.
TEST(ReplayWindowTest, MatchesASetModel) {
  // The fixed seed makes a failure repeatable, while the generator runs on across the outer loop
  // so the 20 walks differ.
  std::mt19937_64 rng(7);
  for (int run = 0; run < 20; ++run) {
    ReplayWindow window;
    std::set<uint64_t> seen;
    uint64_t highest = 0;
    bool any = false;
    uint64_t cursor = 5000;
    for (int i = 0; i < 20000; ++i) {
      int64_t step;
      switch (rng() % 8) {
        case 0: step = static_cast<int64_t>(rng() % 5000); break;          // big jump ahead
        // The cast comes before the minus, which would wrap on the unsigned value.
        case 1: step = -static_cast<int64_t>(rng() % 4200); break;         // far back
        case 2: step = static_cast<int64_t>(64 * (rng() % 4)); break;      // whole words
        default: step = static_cast<int64_t>(rng() % 130) - 64; break;     // jitter
      }
      // A step that would pass below zero becomes 0, which offers the same counter again.
      if (step < 0 && static_cast<uint64_t>(-step) > cursor) step = 0;
      cursor = static_cast<uint64_t>(static_cast<int64_t>(cursor) + step);
      const uint64_t c = cursor;
      bool want;
      // Adding to c avoids the underflow of highest - 4095 while highest is small. With highest at
      // 10000, 5905 is refused here and 5906 goes on to the set.
      if (any && c + 4095 <= highest) {
        want = false;
      } else {
        want = seen.insert(c).second;
      }
      // Stops at the first mismatch, since window and model may disagree from there on.
      ASSERT_EQ(window.replayAccept(c), want) << "run " << run << " op " << i << " counter " << c;
      if (want && (!any || c > highest)) {
        highest = c;
        any = true;
      }
    }
  }
}

}  // namespace
}  // namespace korvane
