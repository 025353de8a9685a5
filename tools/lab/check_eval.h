// Judging a link's measured behaviour against its configured shape. Pure: the
// measurements come from the probe run (check.cpp).
#pragma once

#include <string>
#include <vector>

#include "link_shape.h"

namespace korvane::lab {

struct LinkMeasurement {
  int probesSent = 0;     // small probes sent from the client side
  int probesAtRelay = 0;  // of those, received on the relay side (and echoed)
  int echoesBack = 0;     // echoes received back on the client side
  std::vector<double> rttMs;  // round trip of every echo
  // Rates of IP bytes as the far end received them; negative when not measured.
  double upRateMbit = -1, downRateMbit = -1;
  // What the sender managed to offer in each rate test (Mbit/s of IP bytes).
  double upOfferedMbit = 0, downOfferedMbit = 0;
};

struct Verdict {
  enum class Outcome { kPass, kFail, kInconclusive };
  std::string what;      // "delay", "loss up", ...
  std::string expected;  // configured value and tolerance
  std::string measured;
  Outcome outcome = Outcome::kPass;
};

// Tolerances: one-way delay (median round trip / 2) within
// [delay - 0.5 ms - 5%, delay + jitter + 1 ms + 10%]; jitter (half the p10-p90
// spread of the round trip) between 0.3 and 2 x jitter + 1 ms when jitter is
// set; loss per direction within 4 standard deviations of a binomial count
// plus 0.5 points; rate per direction within 10%. A rate test whose sender
// could not offer 5% more than the rate is inconclusive. A link losing 100% is
// judged on its upstream loss alone.
std::vector<Verdict> evaluateLink(const LinkShape& shape, const LinkMeasurement& m);

// The q-quantile (0..1) of the values, by nearest rank; 0 for none.
double quantile(std::vector<double> values, double q);

}  // namespace korvane::lab
