// `korvane-lab check`: measures every link of a running lab with its own probe
// packets and judges the result (check_eval.h). Sockets are made in the
// client and relay namespaces; all traffic stays inside the lab.
//
//   1. latency and loss: small UDP probes on every link at once, echoed by the
//      relay side, counted on arrival at each end (loss per direction) and
//      timed on return (delay, jitter);
//   2. rate: per link and direction, a paced UDP stream offered above the
//      link's rate for a fixed time; the far end's arrival rate is the
//      measured rate.
//
// Bounded in time: about 2.5 s for step 1 and 3 s per link for step 2.
#pragma once

#include <cstdio>
#include <vector>

#include "check_eval.h"
#include "common/error.h"
#include "lab_plan.h"
#include "link_shape.h"

namespace korvane::lab {

struct CheckOptions {
  int onlyLink = 0;     // 1-based; 0 checks every link
  int probes = 1000;    // latency probes per link, 2 ms apart
  double rateSeconds = 1.0;
};

struct LinkCheckResult {
  int link = 0;
  LinkShape shape;
  LinkMeasurement measurement;
  std::vector<Verdict> verdicts;
};

// Runs the measurement; fails only when it cannot run at all.
Result<std::vector<LinkCheckResult>> runCheck(const LabPlan& plan, const std::vector<LinkShape>& shapes,
                                              const CheckOptions& options);

// Prints the results; returns true when no verdict failed.
bool printCheck(const std::vector<LinkCheckResult>& results, std::FILE* out);

}  // namespace korvane::lab
