/*
 * Turns measured counts, round-trip times and rates into pass, fail or inconclusive verdicts, each
 * carrying its expected and measured text for a report. One pass over a link builds the list in a
 * fixed order: delay, jitter, loss each way, then rate each way. Jitter and rate are judged only
 * when the shape sets them, and a link that loses everything gets a single verdict. Nothing is
 * kept between calls, so links can be judged in any order.
 */
#include "check_eval.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace korvane::lab {

namespace {

// Both bounds are inclusive. A NaN value compares false and so fails.
Verdict::Outcome within(double value, double low, double high) {
  return value >= low && value <= high ? Verdict::Outcome::kPass : Verdict::Outcome::kFail;
}

Verdict lossVerdict(const char* what, double configuredPct, int sent, int received) {
  Verdict v;
  v.what = what;
  // Guards the divisions by sent below; without packets there is no loss figure, so the verdict is
  // a fail.
  if (sent <= 0) {
    v.expected = fmt::format("{:.2f} %", configuredPct);
    v.measured = "no packets";
    v.outcome = Verdict::Outcome::kFail;
    return v;
  }
  double p = configuredPct / 100;
  // At 10 % and 900 packets the deviation is sqrt(0.09 / 900) = 0.01, so the tolerance is 0.045
  // and 5.5 % to 14.5 % passes. At 0 % the root vanishes and only the half point remains.
  double tolerance = 4 * std::sqrt(p * (1 - p) / sent) + 0.005;
  double measured = 1 - static_cast<double>(received) / sent;
  v.expected = fmt::format("{:.2f} % +/- {:.2f}", configuredPct, tolerance * 100);
  v.measured = fmt::format("{:.2f} % ({} of {})", measured * 100, sent - received, sent);
  v.outcome = within(measured, p - tolerance, p + tolerance);
  return v;
}

Verdict rateVerdict(const char* what, double configured, double measured, double offered) {
  Verdict v;
  v.what = what;
  v.expected = fmt::format("{:.1f} Mbit/s +/- 10%", configured);
  if (measured < 0) {
    v.measured = "not measured";
    v.outcome = Verdict::Outcome::kFail;
    return v;
  }
  v.measured = fmt::format("{:.1f} Mbit/s (offered {:.1f})", measured, offered);
  v.outcome = within(measured, configured * 0.9, configured * 1.1);
  // Only a fail is softened. At 100 Mbit/s configured, a measured 80 with 90 offered is
  // inconclusive, but with 120 offered it stays a fail.
  if (v.outcome == Verdict::Outcome::kFail && offered < configured * 1.05) {
    v.outcome = Verdict::Outcome::kInconclusive;
  }
  return v;
}

}  // namespace

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  // Keeps q = 0 from giving rank 0, which would index before the first value. Five values at q =
  // 0.5 give ceil(2.5) = 3, the middle one.
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::vector<Verdict> evaluateLink(const LinkShape& shape, const LinkMeasurement& m) {
  std::vector<Verdict> verdicts;
  if (shape.lossPct >= 100) {
    // A link set to lose everything (a simulated outage) can only show that.
    verdicts.push_back(lossVerdict("loss up", shape.lossPct, m.probesSent, m.probesAtRelay));
    return verdicts;
  }
  {
    Verdict v;
    v.what = "delay";
    double low = shape.delayMs - 0.5 - 0.05 * shape.delayMs;
    // For a 20 ms delay with 5 ms jitter the band runs from 18.5 to 28 ms.
    double high = shape.delayMs + shape.jitterMs + 1 + 0.1 * shape.delayMs;
    v.expected = fmt::format("{:.2f} ms [{:.2f}, {:.2f}]", shape.delayMs, std::max(0.0, low), high);
    if (m.rttMs.empty()) {
      v.measured = "no echoes";
      v.outcome = Verdict::Outcome::kFail;
    } else {
      double oneWay = quantile(m.rttMs, 0.5) / 2;
      v.measured = fmt::format("{:.2f} ms (rtt p10/p50/p90 {:.2f}/{:.2f}/{:.2f})", oneWay,
                               quantile(m.rttMs, 0.1), quantile(m.rttMs, 0.5), quantile(m.rttMs, 0.9));
      v.outcome = within(oneWay, low, high);
    }
    verdicts.push_back(v);
  }
  if (shape.jitterMs > 0 && !m.rttMs.empty()) {
    Verdict v;
    v.what = "jitter";
    // Halved because a round trip crosses the link twice.
    double spread = (quantile(m.rttMs, 0.9) - quantile(m.rttMs, 0.1)) / 2;
    double low = 0.3 * shape.jitterMs;
    double high = 2 * shape.jitterMs + 1;
    v.expected = fmt::format("{:.2f} ms [{:.2f}, {:.2f}]", shape.jitterMs, low, high);
    v.measured = fmt::format("{:.2f} ms", spread);
    v.outcome = within(spread, low, high);
    verdicts.push_back(v);
  }
  verdicts.push_back(lossVerdict("loss up", shape.lossPct, m.probesSent, m.probesAtRelay));
  // Echoes are compared with the probes that reached the relay, so upstream loss is not counted
  // again here.
  verdicts.push_back(lossVerdict("loss down", shape.lossPct, m.probesAtRelay, m.echoesBack));
  if (shape.rateMbit > 0) {
    verdicts.push_back(rateVerdict("rate up", shape.rateMbit, m.upRateMbit, m.upOfferedMbit));
    verdicts.push_back(rateVerdict("rate down", shape.rateMbit, m.downRateMbit, m.downOfferedMbit));
  }
  return verdicts;
}

}  // namespace korvane::lab
