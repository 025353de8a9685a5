#include <gtest/gtest.h>

#include "bond_harness.h"
#include "common/version.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BondHarness;

Config autoStopConfig(bool fallback = false) {
  Config cfg = BondHarness::baseConfig();
  cfg.AutoStop = true;
  cfg.BondFallbackProxy = fallback;
  return cfg;
}

void bringUp(BondHarness& h, const Config& cfg) {
  h.server.setNotice(std::string(kClientVersion) + "\n\n");
  h.build(cfg);
  auto started = h.eng->start();
  ASSERT_TRUE(started) << started.error().text();
}

std::vector<std::chrono::system_clock::time_point> linesAt(BondHarness& h, std::string_view prefix) {
  std::vector<std::chrono::system_clock::time_point> at;
  for (const auto& entry : h.eng->activityLog()) {
    if (entry.Message.rfind(prefix, 0) == 0) at.push_back(entry.At);
  }
  return at;
}

int tunnelsOpened(const BondHarness& h) {
  int n = 0;
  for (const auto& line : h.journal.lines()) n += line.rfind("tun open", 0) == 0 ? 1 : 0;
  return n;
}

TEST(BondSupervisor, PausesDoubleUpToThirtySeconds) {
  std::vector<int> seen;
  std::chrono::nanoseconds pause = 2s;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(pause).count()));
    pause = nextSupervisorPause(pause, 30s);
  }
  EXPECT_EQ(seen, (std::vector<int>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(BondSupervisor, RetriesWithGrowingPausesUntilTheUserDisconnects) {
  BondHarness h;
  // The reconnect attempts wait out the handshake; the first connection's
  // handshake, answered at once, fits in it too.
  h.handshakeTimeout = 250ms;
  bringUp(h, autoStopConfig());
  h.server.answerHellos = false;  // the server is gone
  h.currentSession()->close();

  ASSERT_TRUE(BondHarness::eventually([&] { return h.countLines("reconnect attempt failed: ") >= 4; }));
  EXPECT_TRUE(h.eng->isReconnecting());
  EXPECT_FALSE(h.eng->isRunning());
  const auto lost = linesAt(h, "session lost - restoring local routes; next tunnel attempt in ");
  const auto failed = linesAt(h, "reconnect attempt failed: handshake failed: ");
  ASSERT_GE(lost.size(), 4u);
  ASSERT_GE(failed.size(), 4u);
  // Each attempt follows its "session lost" line after the pause (40, 80,
  // 160, 160 ms) plus the handshake's own time.
  const std::vector<std::chrono::milliseconds> pauses{40ms, 80ms, 160ms, 160ms};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(failed[i] - lost[i], pauses[i]);
    EXPECT_TRUE(i == 0 || lost[i] > failed[i - 1]);
  }
  ASSERT_FALSE(h.eng->stop());  // "not running": the supervisor already tore down
  EXPECT_FALSE(h.eng->isReconnecting());
  const int attempts = h.countLines("reconnect attempt failed: ");
  h.backend->waitBackgroundTasks();  // the supervisor has ended: nothing more can come
  EXPECT_LE(h.countLines("reconnect attempt failed: "), attempts + 1);  // one may have been under way
  EXPECT_FALSE(h.eng->isReconnecting());
  EXPECT_TRUE(h.lastTun()->closed());  // every attempt's tunnel was undone
}

TEST(BondSupervisor, ReconnectsAndLeavesOneSupervisorForTheNewSession) {
  BondHarness h;
  bringUp(h, autoStopConfig());
  auto first = h.currentSession();
  first->close();
  ASSERT_TRUE(BondHarness::eventually([&] { return h.hasLine("tunnel reconnected"); }));
  auto second = h.currentSession();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(h.eng->isRunning());
  EXPECT_FALSE(h.eng->isReconnecting());

  // Losing the new session starts exactly one reconnect sequence.
  second->close();
  ASSERT_TRUE(BondHarness::eventually([&] { return h.countLines("tunnel reconnected") == 2; }));
  // Once the user disconnects and every task has ended, nothing more can be
  // logged: a second watcher of a lost session would have logged its loss too.
  ASSERT_TRUE(h.eng->stop());
  h.backend->waitBackgroundTasks();
  EXPECT_EQ(h.countLines("session lost"), 2);
  EXPECT_EQ(h.countLines("tunnel reconnected"), 2);
}

// A Disconnect while a reconnect attempt is under way: the attempt ends (its
// handshake fails, as the server is gone) and the supervisor ends quietly,
// without reporting the failure or trying again.
TEST(BondSupervisor, ADisconnectDuringAReconnectAttemptEndsItQuietly) {
  BondHarness h;
  bringUp(h, autoStopConfig());
  h.server.answerHellos = false;
  h.currentSession()->close();
  // The attempt's tunnel is open: it waits in the handshake now.
  ASSERT_TRUE(BondHarness::eventually([&] { return tunnelsOpened(h) == 2; }));
  EXPECT_FALSE(h.eng->stop());  // "not running": the lost session was already torn down
  h.backend->waitBackgroundTasks();
  EXPECT_EQ(h.countLines("reconnect attempt failed"), 0);
  EXPECT_EQ(h.countLines("tunnel reconnected"), 0);
  EXPECT_EQ(tunnelsOpened(h), 2);
  EXPECT_FALSE(h.eng->isReconnecting());
  EXPECT_FALSE(h.eng->isRunning());
  EXPECT_TRUE(h.lastTun()->closed());
}

// The supervisor of a session that a stop and a new start replaced, however
// late it wakes, leaves the new connection to its own supervisor.
TEST(BondSupervisor, ALateSupervisorOfAReplacedSessionLeavesTheNewOneAlone) {
  BondHarness h;
  bringUp(h, autoStopConfig());
  const auto first = h.currentSession();
  ASSERT_TRUE(h.eng->stop());
  ASSERT_TRUE(h.eng->start());
  const auto second = h.currentSession();
  ASSERT_NE(second, first);

  h.backend->supervise(*h.eng, first);  // returns at once: nothing to do
  EXPECT_TRUE(h.eng->isRunning());
  EXPECT_FALSE(h.eng->isReconnecting());
  EXPECT_FALSE(second->done.isClosed());
  EXPECT_EQ(h.currentSession(), second);
  EXPECT_EQ(h.countLines("session lost"), 0);
  EXPECT_FALSE(h.lastTun()->closed());
}

TEST(BondWatchdog, ActsAtTheThirdSilentTick) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback on" : "fallback off");
    BondHarness h;
    h.timings.supervisorPause = 300ms;  // lets "cadangan-proxy" clear `want` first
    bringUp(h, autoStopConfig(fallback));
    auto s = h.currentSession();
    const auto silentFrom = std::chrono::steady_clock::now();
    h.silenceLinks(*s);

    ASSERT_TRUE(s->done.waitFor(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, 2 * h.timings.watchdogTick);
    EXPECT_TRUE(h.hasLine("all links down for 6 seconds"));
    EXPECT_EQ(h.hasLine("switching to proxy mode (Settings: bond fallback is on)"), fallback);
    if (fallback) {
      ASSERT_TRUE(BondHarness::eventually([&] { return h.eng->modeNote() == "Bond connection lost - running in proxy mode"; }));
      EXPECT_TRUE(h.eng->isRunning());
      EXPECT_EQ(h.eng->runningMode(Config{}), "proxy");
      // The lost session's supervisor ends without a reconnect; one that
      // reconnected would leave the new session's tasks running.
      ASSERT_TRUE(BondHarness::eventually([&] { return h.backend->runningBackgroundTasks() == 0; }));
      EXPECT_EQ(h.countLines("reconnect attempt failed"), 0);
      EXPECT_EQ(h.countLines("tunnel reconnected"), 0);
    } else {
      ASSERT_TRUE(BondHarness::eventually([&] { return h.hasLine("tunnel reconnected"); }));
    }
  }
}

TEST(BondWatchdog, ALiveLinkResetsTheCount) {
  BondHarness h;
  h.timings.watchdogTick = 100ms;
  bringUp(h, autoStopConfig());
  auto s = h.currentSession();
  // Keep one link alive for about five ticks, then let all go silent.
  h.silenceLinks(*s);
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    s->paths[0]->lastPong.store(unixNanos());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(s->done.isClosed());
  s->paths[0]->lastPong.store(0);
  const auto silentFrom = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->done.waitFor(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - silentFrom, 200ms);
  EXPECT_EQ(h.countLines("all links down for 6 seconds"), 1);
}

TEST(BondWatchdog, FailedFallbackIsReported) {
  BondHarness h;
  h.timings.supervisorPause = 300ms;
  h.proxy->failStartWith("listen tcp 127.0.0.1:7789: address already in use");
  bringUp(h, autoStopConfig(true));
  h.silenceLinks(*h.currentSession());
  ASSERT_TRUE(BondHarness::eventually([&] { return h.countLines("proxy fallback failed: ") == 1; }));
  EXPECT_EQ(h.eng->errorText(),
            "bond connection lost and proxy mode failed: listen tcp 127.0.0.1:7789: address already in use");
  EXPECT_FALSE(h.eng->isRunning());
}

}  // namespace
}  // namespace korvane
