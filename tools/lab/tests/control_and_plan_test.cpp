/*
 * Tests the parts of the lab that work on plain values, so no namespace, device or running
 * emulator is needed. Request lines go through parseControlRequest and applySetRequest, lab ids
 * and link counts through the plan functions, and made-up measurements through evaluateLink. The
 * evaluation tests start from goodMeasurement, which should pass, and then spoil one property at a
 * time to see which verdict changes.
 */
#include <gtest/gtest.h>

#include "check_eval.h"
#include "control_protocol.h"
#include "lab_plan.h"

namespace korvane::lab {
namespace {

// Every line is parsed for a lab of 3 links, so "set 4" is the first number out of range. "all" is
// reported as link 0, which is why an explicit "set 0" has to be refused. Blanks, tabs and a line
// end around the words are accepted, but a second line is not.
TEST(ControlProtocol, ParsesRequestsAndRefusesBadOnes) {
  struct Row {
    const char* line;
    bool ok;
    ControlRequest::Kind kind;
    int link;
  };
  using K = ControlRequest::Kind;
  const Row rows[] = {
      {"ping", true, K::kPing, 0},
      {"status\n", true, K::kStatus, 0},
      {"  status \r\n", true, K::kStatus, 0},
      {"set 2 rate=5 delay=3", true, K::kSet, 2},
      {"set all loss=1", true, K::kSet, 0},
      {"set\t3\tjitter=1", true, K::kSet, 3},
      {"", false, K::kPing, 0},
      {"ping now", false, K::kPing, 0},
      {"set 2", false, K::kSet, 0},
      {"set 0 rate=1", false, K::kSet, 0},
      {"set 4 rate=1", false, K::kSet, 0},
      {"set -1 rate=1", false, K::kSet, 0},
      {"set two rate=1", false, K::kSet, 0},
      {"set 1 rate=1 bogus=2", false, K::kSet, 0},
      {"set 1 rate=1\nset 2 rate=2", false, K::kSet, 0},
      {"reboot", false, K::kPing, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto request = parseControlRequest(row.line, 3);
    ASSERT_EQ(request.has_value(), row.ok);
    // A refused line has no request to compare, so kind and link in those rows are only fillers.
    if (!row.ok) continue;
    EXPECT_EQ(request->kind, row.kind);
    EXPECT_EQ(request->link, row.link);
  }
  EXPECT_FALSE(parseControlRequest(std::string(kMaxControlLine + 1, 'a'), 3));
}

TEST(ControlProtocol, SetChangesOnlyTheNamedLinks) {
  std::vector<LinkShape> shapes(3);
  ASSERT_TRUE(applySetRequest(*parseControlRequest("set 2 rate=7 loss=3", 3), shapes));
  EXPECT_EQ(shapes[0], LinkShape{});
  // Delay 10, jitter 0 and no reordering are the defaults, kept because the request named only
  // rate and loss.
  EXPECT_EQ(shapes[1], (LinkShape{7, 10, 0, 3, false}));
  EXPECT_EQ(shapes[2], LinkShape{});
  ASSERT_TRUE(applySetRequest(*parseControlRequest("set all delay=40", 3), shapes));
  for (const auto& shape : shapes) EXPECT_EQ(shape.delayMs, 40);
  // The later "set all" changed the delay alone, so link 2 keeps the rate of 7 it was given
  // before.
  EXPECT_EQ(shapes[1].rateMbit, 7);
}

TEST(LabPlan, IdsAndLinkCounts) {
  for (const char* id : {"1", "a1", "e2e12345", "zz"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(validateLabId(id));
  }
  // Covers both length limits, with an empty id and one of nine characters, and characters outside
  // a-z and 0-9. The id becomes part of namespace names and of a path, so "/" and ".." must not
  // get through.
  for (const char* id : {"", "123456789", "A", "a-b", "../x", "a b", "a/b", "ä"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(validateLabId(id));
  }
  EXPECT_FALSE(makeLabPlan("1", 0));
  EXPECT_FALSE(makeLabPlan("1", kMaxLinks + 1));
  EXPECT_TRUE(makeLabPlan("1", kMaxLinks));
}

TEST(LabPlan, NamesAddressesAndDestinations) {
  auto plan = makeLabPlan("x7", 3);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->clientNs, "kvlab-x7-client");
  EXPECT_EQ(plan->routerNs, "kvlab-x7-router");
  EXPECT_EQ(plan->relayNs, "kvlab-x7-relay");
  EXPECT_EQ(plan->namespaceFor("relay"), "kvlab-x7-relay");
  EXPECT_EQ(plan->namespaceFor("host"), "");
  EXPECT_EQ(plan->controlPath, "/run/korvane-lab/x7/control.sock");
  // Position 1 holds link 2, whose number appears in the interface name, in the third part of the
  // address and in the table, 100 + 2.
  const auto& link = plan->links[1];
  EXPECT_EQ(link.clientIf, "eth2");
  EXPECT_EQ(link.clientAddr, "10.201.2.2");
  EXPECT_EQ(link.gateway, "10.201.2.1");
  EXPECT_EQ(link.subnet, "10.201.2.0/24");
  EXPECT_EQ(link.table, 102);
  // Linux allows at most 15 characters in an interface name.
  for (const auto& l : plan->links) EXPECT_LE(l.clientIf.size(), 15u);

  std::vector<uint32_t> bases;
  for (const auto& l : plan->links) bases.push_back(l.subnetBase);
  // The address is in host byte order: 0a.c9.02.02 is 10.201.2.2. The result is a position in
  // bases, so 1 stands for link 2, and -1 means that no link owns the address.
  EXPECT_EQ(linkForDestination(bases, 0x0ac90202), 1);  // 10.201.2.2
  EXPECT_EQ(linkForDestination(bases, 0x0ac903ff), 2);  // 10.201.3.255
  EXPECT_EQ(linkForDestination(bases, 0x0ac90402), -1); // 10.201.4.2: no such link
  EXPECT_EQ(linkForDestination(bases, 0x0ac80002), -1); // the relay
}

// Builds a measurement that fits the shape. Loss counts once per direction: at 2%, 980 of 1000
// probes reach the relay and 960 echoes return. With a delay of 15 ms the round trips run from
// 30.2 to 31.19 ms.
LinkMeasurement goodMeasurement(const LinkShape& shape) {
  LinkMeasurement m;
  m.probesSent = 1000;
  m.probesAtRelay = static_cast<int>(1000 * (1 - shape.lossPct / 100));
  m.echoesBack = static_cast<int>(m.probesAtRelay * (1 - shape.lossPct / 100));
  for (int i = 0; i < 100; ++i) m.rttMs.push_back(2 * shape.delayMs + 0.2 + 0.01 * i);
  m.upRateMbit = m.downRateMbit = shape.rateMbit * 0.99;
  m.upOfferedMbit = m.downOfferedMbit = shape.rateMbit * 1.3;
  return m;
}

bool allPass(const std::vector<Verdict>& verdicts) {
  for (const auto& v : verdicts) {
    if (v.outcome != Verdict::Outcome::kPass) return false;
  }
  return true;
}

Verdict::Outcome outcomeOf(const std::vector<Verdict>& verdicts, const std::string& what) {
  for (const auto& v : verdicts) {
    if (v.what == what) return v.outcome;
  }
  // Marks the test as failed even where the caller expects kFail, so a missing or renamed verdict
  // cannot pass unnoticed.
  ADD_FAILURE() << "no verdict " << what;
  return Verdict::Outcome::kFail;
}

TEST(CheckEval, JudgesEachMeasurementAgainstItsTolerance) {
  LinkShape shape{20, 15, 0, 2, false};
  EXPECT_TRUE(allPass(evaluateLink(shape, goodMeasurement(shape))));

  auto slow = goodMeasurement(shape);
  // 15 of 20 Mbit/s is a failure while 26 were offered, because the link had enough traffic to
  // reach its rate.
  slow.upRateMbit = 15;
  EXPECT_EQ(outcomeOf(evaluateLink(shape, slow), "rate up"), Verdict::Outcome::kFail);
  slow.upOfferedMbit = 15;  // the sender never offered more than the rate
  EXPECT_EQ(outcomeOf(evaluateLink(shape, slow), "rate up"), Verdict::Outcome::kInconclusive);

  auto late = goodMeasurement(shape);
  for (auto& rtt : late.rttMs) rtt += 6;  // 3 ms more each way
  EXPECT_EQ(outcomeOf(evaluateLink(shape, late), "delay"), Verdict::Outcome::kFail);
  auto early = goodMeasurement(shape);
  // 2 ms less each way: a link that is too fast must fail as well.
  for (auto& rtt : early.rttMs) rtt -= 4;
  EXPECT_EQ(outcomeOf(evaluateLink(shape, early), "delay"), Verdict::Outcome::kFail);

  auto lossy = goodMeasurement(shape);
  // 882 of the 980 probes at the relay come back. The upward count is untouched, so only the
  // downward verdict may change.
  lossy.echoesBack = lossy.probesAtRelay * 9 / 10;  // 10% down instead of 2%
  EXPECT_EQ(outcomeOf(evaluateLink(shape, lossy), "loss down"), Verdict::Outcome::kFail);
  EXPECT_EQ(outcomeOf(evaluateLink(shape, lossy), "loss up"), Verdict::Outcome::kPass);

  auto silent = goodMeasurement(shape);
  // Without round trips the delay is unknown, and that must not count as a pass.
  silent.rttMs.clear();
  EXPECT_EQ(outcomeOf(evaluateLink(shape, silent), "delay"), Verdict::Outcome::kFail);
}

TEST(CheckEval, UnlimitedLinksHaveNoRateVerdictAndJitterNeedsSpread) {
  LinkShape unlimited{0, 5, 0, 0, false};
  // rfind with position 0 returns 0 only for names that begin with "rate", so this asserts that
  // there is no such verdict.
  for (const auto& v : evaluateLink(unlimited, goodMeasurement(unlimited))) EXPECT_NE(v.what.rfind("rate", 0), 0u);

  LinkShape jittery{10, 10, 4, 0, false};
  // These round trips spread over just 0.99 ms, too little for a configured jitter of 4 ms.
  auto flat = goodMeasurement(jittery);
  EXPECT_EQ(outcomeOf(evaluateLink(jittery, flat), "jitter"), Verdict::Outcome::kFail);
  auto spread = flat;
  // Spreads the 100 samples evenly from 16 to 24 ms around the expected 20.
  for (size_t i = 0; i < spread.rttMs.size(); ++i) spread.rttMs[i] = 20 + 8.0 * static_cast<double>(i) / 99 - 4;
  EXPECT_EQ(outcomeOf(evaluateLink(jittery, spread), "jitter"), Verdict::Outcome::kPass);
}

TEST(CheckEval, ADeadLinkIsJudgedOnItsLossAlone) {
  LinkShape dead{50, 10, 0, 100, false};
  // Nothing arrived, so there is no delay, downward loss or rate to judge, and one verdict is
  // expected.
  LinkMeasurement m;
  m.probesSent = 1000;
  auto verdicts = evaluateLink(dead, m);
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].what, "loss up");
  EXPECT_EQ(verdicts[0].outcome, Verdict::Outcome::kPass);
  m.probesAtRelay = 100;  // a tenth got through: not dead
  EXPECT_EQ(evaluateLink(dead, m)[0].outcome, Verdict::Outcome::kFail);
}

// The expected rank is q times the count, rounded up: 0.9 of 4 values is 3.6, so the fourth is
// taken. Input need not be sorted, q = 0 gives the smallest value and an empty list gives 0.
TEST(CheckEval, QuantileByNearestRank) {
  EXPECT_EQ(quantile({}, 0.5), 0);
  EXPECT_EQ(quantile({3, 1, 2}, 0.5), 2);
  EXPECT_EQ(quantile({1, 2, 3, 4}, 0.5), 2);
  EXPECT_EQ(quantile({1, 2, 3, 4}, 0.9), 4);
  EXPECT_EQ(quantile({1, 2, 3, 4}, 0.0), 1);
}

}  // namespace
}  // namespace korvane::lab
