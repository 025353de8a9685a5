#include "bond/rate_probe.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(RateProbeTest, RoundTripsAndRefusesShortPayloads) {
  const rateProbe probe{.index = 7, .sentAt = -5, .sentBytes = 0x0102030405060708, .sentBelow = ~uint64_t{0}};
  const auto wire = encodeRateProbe(probe);
  auto back = decodeRateProbe(wire);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->index, 7);
  EXPECT_EQ(back->sentAt, -5);
  EXPECT_EQ(back->sentBytes, 0x0102030405060708u);
  EXPECT_EQ(back->sentBelow, ~uint64_t{0});
  EXPECT_EQ(wire[1], 0xff) << "big-endian, as every field on the wire";

  const rateEcho echo{.probe = probe, .receivedBytes = 99, .receivedAt = 1234567890123};
  const auto echoWire = encodeRateEcho(echo);
  auto echoBack = decodeRateEcho(echoWire);
  ASSERT_TRUE(echoBack.has_value());
  EXPECT_EQ(echoBack->probe.sentBytes, probe.sentBytes);
  EXPECT_EQ(echoBack->receivedBytes, 99u);
  EXPECT_EQ(echoBack->receivedAt, 1234567890123);

  EXPECT_FALSE(decodeRateProbe(std::span(wire).first(kRateProbeSize - 1)));
  EXPECT_FALSE(decodeRateEcho(std::span(echoWire).first(kRateEchoSize - 1)));
  EXPECT_FALSE(decodeRateEcho(wire)) << "a probe is too short to be an answer";
  std::vector<uint8_t> longer(echoWire.begin(), echoWire.end());
  longer.push_back(0xaa);
  EXPECT_TRUE(decodeRateEcho(longer)) << "room for later fields";
}

TEST(RateProbeTest, ProbesEvery20msWhileTrafficFlowsThenStop) {
  rateProbeTimer timer;
  const SteadyTime t0 = SteadyTime{} + 1000s;
  struct row {
    int ms;
    uint64_t sent;
    bool due;
  };
  const row rows[] = {
      {0, 0, true},                       // a new session probes at once (base RTTs)
      {10, 0, false},                     // not 20 ms yet
      {20, 0, true},   {400, 0, true},    // still within 500 ms of the start
      {520, 0, false},                    // idle for over 500 ms: quiet
      {900, 0, false}, {910, 5, true},    // traffic again
      {920, 6, false},                    // 10 ms after the last probe
      {930, 7, true},  {1500, 7, false},  // idle again
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ms);
    EXPECT_EQ(rateProbeDue(timer, r.sent, t0 + std::chrono::milliseconds(r.ms)), r.due);
  }
}

// The sender's loop asks for a probe first and for maps when none is due.
TEST(RateProbeTest, MapsGoOutEvery5msBetweenProbesWhileTrafficFlows) {
  rateProbeTimer timer;
  const SteadyTime t0 = SteadyTime{} + 1000s;
  enum sent { none, probe, map };
  struct row {
    int ms;
    uint64_t count;
    sent what;
  };
  const row rows[] = {
      {0, 1, probe},  {3, 1, none},   {5, 1, map},  {8, 1, none},   {10, 1, map},
      {15, 1, map},   {20, 1, probe}, {24, 1, none}, {25, 1, map},
      {600, 1, none},                  // idle for over 500 ms: neither
      {700, 2, probe}, {705, 3, map},  // traffic again
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.ms);
    const SteadyTime now = t0 + std::chrono::milliseconds(r.ms);
    sent what = none;
    if (rateProbeDue(timer, r.count, now)) {
      what = probe;
    } else if (linkMapDue(timer, now)) {
      what = map;
    }
    EXPECT_EQ(what, r.what);
  }
}

TEST(RateProbeTest, AMapCountsThePacketsItsLinkCarried) {
  linkMap map;
  map.first = 100;
  map.count = 20;
  EXPECT_EQ(map.carried(), 0u);
  for (uint64_t n : {100, 107, 108, 119, 120, 99}) map.set(n);  // 120 and 99 lie outside
  EXPECT_EQ(map.carried(), 4u);
}

TEST(RateProbeTest, APeerThatNeverAnswersIsProbedOnlyRarely) {
  rateProbeTimer timer;
  const SteadyTime t0 = SteadyTime{} + 1000s;
  struct row {
    int ms;
    int answeredMs;  // when the last answer came; -1 = never
    bool due;
  };
  const row rows[] = {
      {0, -1, true},    {20, -1, true},   {980, -1, true},  // a second of probes...
      {1000, -1, false}, {3000, -1, false},                 // ...unanswered: stop
      {5980, -1, true},                                     // a rare retry
      {6000, -1, false},                                    // still nothing
      {6020, 6010, true}, {6040, 6010, true},               // the retry was answered: probing again
      {7040, 6010, false},                                  // a second unanswered again
      {7060, 6010, false},
  };
  uint64_t sent = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.ms);
    const SteadyTime answered = r.answeredMs < 0 ? SteadyTime{} : t0 + std::chrono::milliseconds(r.answeredMs);
    EXPECT_EQ(rateProbeDue(timer, ++sent, t0 + std::chrono::milliseconds(r.ms), answered), r.due);
  }
}

}  // namespace
}  // namespace korvane
