#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "bond/handshake.h"
#include "bond/path_state.h"
#include "bond/session.h"
#include "common/rate_window.h"
#include "dashboard/proxy_view.h"
#include "dashboard/rates.h"
#include "dashboard/state.h"

namespace korvane {
namespace {

using std::chrono::milliseconds;

TEST(AppendRateSampleTest, RatesFromTheOldestKeptSample) {
  const SteadyTime t0{};
  struct Step {
    milliseconds at;
    uint64_t up;
    uint64_t down;
    double wantUp;
    double wantDown;
  };
  const Step steps[] = {
      {milliseconds(0), 1000, 2000, 0, 0},           // a single sample: no span
      {milliseconds(40), 5000, 9000, 0, 0},          // 40 ms apart: too close to tell
      {milliseconds(1000), 2000, 3000, 8000, 8000},  // 1000 bytes in 1 s each way
      {milliseconds(2000), 3000, 1000, 0, 0},        // down went backwards: a reset
  };
  std::vector<ratePoint> window;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const rates r = appendRateSample(window, t0 + steps[i].at, steps[i].up, steps[i].down);
    EXPECT_DOUBLE_EQ(r.up, steps[i].wantUp);
    EXPECT_DOUBLE_EQ(r.down, steps[i].wantDown);
  }
  EXPECT_EQ(window.size(), 4u);
}

TEST(AppendRateSampleTest, KeepsTheNewestSampleOlderThanThreeSeconds) {
  const SteadyTime t0{};
  std::vector<ratePoint> window;
  // One sample every 500 ms, 1000 bytes up each time.
  rates r;
  for (int i = 0; i <= 20; ++i) {
    r = appendRateSample(window, t0 + milliseconds(500 * i), static_cast<uint64_t>(1000 * i), 0);
  }
  // At 10 s the oldest kept sample is the newest one more than 3 s old: 6.5 s
  // (the one at 7 s is exactly 3 s old, not older).
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window.front().at, t0 + milliseconds(6500));
  EXPECT_EQ(window.back().at, t0 + milliseconds(10000));
  EXPECT_DOUBLE_EQ(r.up, 7000.0 * 8 / 3.5);
  EXPECT_DOUBLE_EQ(r.down, 0);
}

TEST(AppendRateSampleTest, NeverDropsBelowTwoSamples) {
  const SteadyTime t0{};
  std::vector<ratePoint> window;
  appendRateSample(window, t0, 0, 0);
  const rates r = appendRateSample(window, t0 + std::chrono::seconds(10), 10000, 20000);
  EXPECT_EQ(window.size(), 2u);
  EXPECT_DOUBLE_EQ(r.up, 8000);
  EXPECT_DOUBLE_EQ(r.down, 16000);
}

class RunningEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      auto link = std::make_shared<pathState>();
      link->ID = i + 1;
      link->Name = "Link " + std::to_string(i + 1);
      link->Enabled = true;
      links.push_back(link);
    }
    sess = newSession(2, handshake{}, links, 0, 0, "auto", nullptr, nullptr);
    std::lock_guard lock(owner.mu);
    owner.running = true;
    owner.sess = sess;
  }

  engine owner;
  neverStartedProxy proxy;
  std::vector<std::shared_ptr<pathState>> links;
  std::shared_ptr<session> sess;
};

TEST_F(RunningEngine, HistoriesAndSparklinesKeepTheirLimits) {
  const SteadyTime t0{};
  for (int tick = 1; tick <= 100; ++tick) {
    links[0]->bytesUp += 1000;
    links[1]->bytesDown += 500;
    sampleRates(owner, proxy, t0 + milliseconds(500 * tick));
  }
  {
    std::lock_guard lock(owner.mu);
    EXPECT_EQ(owner.historyDown.size(), kHistoryLength);
    EXPECT_EQ(owner.historyUp.size(), kHistoryLength);
    // 2000 bytes a second up on link 1 and 1000 down on link 2, once the
    // window has filled.
    EXPECT_DOUBLE_EQ(owner.rateUp, 16000);
    EXPECT_DOUBLE_EQ(owner.rateDown, 8000);
  }
  for (const auto& link : links) {
    std::shared_lock lock(link->statsMu);
    EXPECT_EQ(link->spark.size(), kSparkLength);
  }
  std::shared_lock lock(links[0]->statsMu);
  EXPECT_DOUBLE_EQ(links[0]->rateUp, 16000);
  EXPECT_DOUBLE_EQ(links[0]->spark.back(), 16000);
}

TEST_F(RunningEngine, FirstTickGivesTwoChartPointsStartingAtZero) {
  links[0]->bytesDown = 5000;
  sampleRates(owner, proxy, SteadyTime{} + milliseconds(500));
  const auto state = statePayload(owner, proxy, SteadyTime{} + milliseconds(600), 0);
  ASSERT_EQ(state["chart_down"].size(), 2u);
  ASSERT_EQ(state["chart_up"].size(), 2u);
  EXPECT_EQ(state["chart_down"][0], 0.0);
  EXPECT_EQ(state["chart_up"][0], 0.0);
}

TEST_F(RunningEngine, CounterGoingBackwardsGivesZeroForThatRound) {
  const SteadyTime t0{};
  links[0]->bytesUp = 100000;
  sampleRates(owner, proxy, t0);
  links[0]->bytesUp = 200000;
  sampleRates(owner, proxy, t0 + milliseconds(500));
  {
    std::shared_lock lock(links[0]->statsMu);
    EXPECT_GT(links[0]->rateUp, 0);
  }
  links[0]->bytesUp = 10;  // the link was re-created
  sampleRates(owner, proxy, t0 + milliseconds(1000));
  std::shared_lock lock(links[0]->statsMu);
  EXPECT_EQ(links[0]->rateUp, 0);
}

TEST_F(RunningEngine, StoppingClearsRatesAndHistories) {
  sampleRates(owner, proxy, SteadyTime{} + milliseconds(500));
  sampleRates(owner, proxy, SteadyTime{} + milliseconds(1000));
  {
    std::lock_guard lock(owner.mu);
    owner.running = false;
    owner.sess.reset();
    owner.rateUp = 123;
  }
  sampleRates(owner, proxy, SteadyTime{} + milliseconds(1500));
  std::lock_guard lock(owner.mu);
  EXPECT_EQ(owner.rateUp, 0);
  EXPECT_TRUE(owner.historyDown.empty());
  EXPECT_TRUE(owner.historyUp.empty());
  EXPECT_TRUE(owner.rateSamples.empty());
}

TEST(RateSamplerTest, ReturnsAsSoonAsStopCloses) {
  engine owner;
  neverStartedProxy proxy;
  Signal stop;
  stop.close();
  const auto began = steadyNow();
  rateSampler(owner, proxy, stop, std::chrono::seconds(60));
  EXPECT_LT(steadyNow() - began, std::chrono::seconds(5));
}

}  // namespace
}  // namespace korvane
