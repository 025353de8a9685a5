/*
 * Drives one engine through start, stop, restart, live settings, stored settings and logging, with
 * fakes in place of the bond and proxy backends. A test builds a Harness, scripts the fakes, calls
 * the engine, then checks its state, what the fakes recorded and the activity log. Where a tunnel
 * is needed, the scripted bring-up fills in the engine's tun and sess under mu, releases the lock
 * and ends with markRunning. Tests that need a blocked thread wait until it sleeps before they go
 * on, so the order of events does not hang on a fixed pause.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/task.h"
#include "engine/config_rules.h"
#include "testing/fake_engine_backends.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeBondBackend;
using testing::FakeProxyBackend;

// A tunnel that only records what it is asked.
class RecordingTun : public tunDevice {
 public:
  // Counts the call before it can refuse, so a close that fails still shows in closes and a second
  // try would make it 2.
  Result<void> Close() override {
    closes.fetch_add(1);
    if (refuseClose) return fail("device busy");
    return {};
  }
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  // A refusal returns before lastMTU is written, so 0 there means that no MTU was accepted.
  Result<void> SetMTU(int mtu) override {
    if (refuseMTU) return fail("netlink said no");
    lastMTU = mtu;
    return {};
  }
  Result<size_t> Write(std::span<const uint8_t> packet) override { return packet.size(); }
  std::string name() const override { return "Korvane"; }

  std::atomic<int> closes{0};
  std::atomic<int> lastMTU{0};
  // Plain bools are enough: the tests set them before the engine is given the device.
  bool refuseMTU = false;
  bool refuseClose = false;
};

// The engine holds the session only as a pointer handed to its backend; the
// fakes never look behind it.
std::shared_ptr<session> opaqueSession() {
  // The address of a static int gives a non-null pointer, and the empty deleter keeps shared_ptr
  // from deleting something that was never a session. Each call returns the same address, which
  // must not be dereferenced.
  static int token = 0;
  return std::shared_ptr<session>(reinterpret_cast<session*>(&token), [](session*) {});
}

// Cuts every reconnect wait to 1 ms, so a test that runs through all the attempts stays fast.
// Tests about the waits themselves pass their own options.
EngineOptions quickDelays() {
  EngineOptions options;
  options.restartDelays.fill(1ms);
  return options;
}

struct Harness {
  // Both fakes are attached before a test can call start(), and the test keeps access to them
  // through bond and proxy to script and inspect them.
  explicit Harness(Config config = Config{}, EngineOptions options = quickDelays())
      : e(std::move(config), options) {
    e.setBond(bond);
    e.setProxy(proxy);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const logEntry& entry : e.activityLog()) out.push_back(entry.Message);
    return out;
  }
  // Matches a whole message, so a false result rules out only that exact text. Use countContaining
  // to rule out every message with a given fragment.
  bool logged(const std::string& text) {
    auto all = messages();
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  int countContaining(const std::string& part) {
    auto all = messages();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& m) {
      return m.find(part) != std::string::npos;
    }));
  }

  // The fakes are declared before the engine because members are built in this order: the
  // constructor body needs them ready, and the engine is destroyed first.
  std::shared_ptr<FakeBondBackend> bond = std::make_shared<FakeBondBackend>();
  std::shared_ptr<FakeProxyBackend> proxy = std::make_shared<FakeProxyBackend>();
  engine e;
};

TEST(EngineStartTest, SuccessfulBondStart) {
  Harness h;
  ASSERT_TRUE(h.e.start());
  EXPECT_TRUE(h.e.isRunning());
  EXPECT_TRUE(h.e.wantsConnection());
  EXPECT_EQ(h.e.runningMode(h.e.getConfig()), "bond");
  EXPECT_TRUE(h.proxy->startedWith().empty());

  // A start on a connected engine is refused before it reaches the backend, which is why the count
  // of bring-ups stays at 1.
  auto again = h.e.start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errAlreadyConnected()));
  EXPECT_EQ(again.error().text(), "already connected or reconnecting");
  EXPECT_EQ(h.bond->starts(), 1);
}

TEST(EngineStartTest, SecondStartDuringABringUpChangesNothing) {
  Harness h;
  // These two signals hold the first bring-up open: entered tells the test that the backend was
  // reached, and release keeps it there until the second start has queued.
  Signal entered;
  Signal release;
  h.bond->onStart([&](engine& e, const Config& c) -> Result<void> {
    entered.close();
    release.wait();
    return testing::markRunning(e, c);
  });
  // Begins as a failure so that a task that never stored its result cannot pass the success check
  // below. second begins as a success for the same reason, since it is expected to fail.
  Result<void> first = fail("not finished");
  TaskHandle firstTask = safeGo("test-start-1", [&] { first = h.e.start(); });
  ASSERT_TRUE(entered.waitFor(10s));

  Result<void> second;
  // Zero means that the thread has not run yet. The task publishes its id before it calls start(),
  // so the test can watch that thread fall asleep.
  std::atomic<pid_t> secondThread{0};
  TaskHandle secondTask = safeGo("test-start-2", [&] {
    secondThread = ::gettid();
    second = h.e.start();
  });
  // The second start passes the first check and queues on the run mutex,
  // where its thread sleeps; only then does the first bring-up finish.
  ASSERT_TRUE(testing::waitUntil([&] { return secondThread != 0 && testing::threadIsAsleep(secondThread); }));
  release.close();
  // Both tasks must end before first and second are read, as these are plain variables that the
  // tasks write.
  ASSERT_TRUE(firstTask.waitFor(10s));
  ASSERT_TRUE(secondTask.waitFor(10s));

  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  // Either refusal is accepted; what counts is that the queued start did not bring up a second
  // connection or disturb the first.
  EXPECT_TRUE(second.error().is(errAlreadyRunning()) || second.error().is(errAlreadyConnected()))
      << second.error().text();
  EXPECT_EQ(h.bond->starts(), 1);
  EXPECT_TRUE(h.proxy->startedWith().empty());
  EXPECT_TRUE(h.e.isRunning());
  EXPECT_TRUE(h.e.wantsConnection());
  EXPECT_EQ(h.e.runningMode(h.e.getConfig()), "bond");
}

TEST(EngineStartTest, FallbackToProxyOnlyWhenAllowed) {
  // Only the first row ends in proxy mode. Each later row changes one condition, so a failure
  // names the condition that the engine ignored.
  const struct {
    const char* name;
    std::string mode;
    bool fallbackSetting;
    bool versionMismatch;
    bool proxyWorks;
    bool fallsBack;
  } cases[] = {
      {"bond, fallback on", "bond", true, false, true, true},
      {"bond, fallback off", "bond", false, false, true, false},
      {"server announced another version", "bond", true, true, true, false},
      {"mode other than exactly bond", "Bond", true, false, true, false},
      {"proxy mode itself failed", "proxy", true, false, true, false},
      {"proxy fallback fails too", "bond", true, false, false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Config c;
    c.Mode = row.mode;
    c.BondFallbackProxy = row.fallbackSetting;
    Harness h(c);
    // The bond fake takes the first start in every row, the "proxy" one included, so that row also
    // ends with the handshake error and no start recorded by the proxy fake.
    h.bond->failStartWith("handshake failed: timeout");
    if (!row.proxyWorks) h.proxy->failStartWith("proxy port 7789 busy");
    if (row.versionMismatch) {
      // updateReq is set under its own mutex and before start(), so that it is already in place
      // when the bring-up fails and the fallback is decided.
      std::lock_guard lock(h.e.updateMu);
      h.e.updateReq = true;
    }

    auto started = h.e.start();
    EXPECT_FALSE(h.e.wantsConnection());
    EXPECT_FALSE(h.e.isReconnecting());
    EXPECT_EQ(h.e.getConfig().Mode, row.mode);  // the stored mode never changes
    if (row.fallsBack) {
      ASSERT_TRUE(started);
      EXPECT_TRUE(h.e.isRunning());
      EXPECT_EQ(h.e.runningMode(h.e.getConfig()), "proxy");
      EXPECT_EQ(h.e.modeNote(), "Bond mode failed: handshake failed: timeout");
      ASSERT_EQ(h.proxy->startedWith().size(), 1u);
      // The proxy is started with a record whose Mode is "proxy" and whose ProxyDirect is on,
      // while the stored record keeps the user's mode.
      EXPECT_EQ(h.proxy->startedWith()[0].Mode, "proxy");
      EXPECT_TRUE(h.proxy->startedWith()[0].ProxyDirect);
      EXPECT_TRUE(h.logged("bond mode failed: handshake failed: timeout"));
      EXPECT_TRUE(h.logged("switching to proxy mode (Settings: bond fallback is on)"));
    } else {
      ASSERT_FALSE(started);
      // The caller gets the bond error even when the fallback was tried and failed as well; the
      // proxy's own error appears only in the log.
      EXPECT_EQ(started.error().text(), "handshake failed: timeout");
      EXPECT_FALSE(h.e.isRunning());
      EXPECT_EQ(h.e.modeNote(), "");
      EXPECT_EQ(h.logged("proxy fallback failed: proxy port 7789 busy"),
                !row.proxyWorks);
      // Skipped for the row with a failing proxy, because there the fallback was allowed and
      // attempted.
      if (row.proxyWorks) {
        EXPECT_TRUE(h.proxy->startedWith().empty());
      }
    }
  }
}

TEST(EngineStopTest, IdleStopIsRefused) {
  Harness h;
  auto stopped = h.e.stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(errNotRunning()));
  EXPECT_EQ(stopped.error().text(), "not running");
  EXPECT_FALSE(h.logged("tunnel stopped"));
}

TEST(EngineStopTest, BondTeardownReleasesSessionTunnelAndRoutes) {
  Config c;
  // Links 1 and 3 are enabled and link 2 is not, so a teardown that took the disabled link's route
  // too would show in removedRoutes().
  c.Paths = std::vector<PathConfig>{{1, "eth0", "lan", "10.0.0.5", "10.0.0.1", 2, true, 0},
                                    {2, "wlan0", "wifi", "10.1.0.5", "10.1.0.1", 3, false, 1},
                                    {3, "usb0", "usb", "10.2.0.5", "10.2.0.1", 4, true, 2}};
  Harness h(c);
  auto device = std::make_shared<RecordingTun>();
  h.bond->onStart([&](engine& e, const Config& cfg) {
    {
      std::lock_guard lock(e.mu);
      e.tun = device;
      e.sess = opaqueSession();
      e.serverIP = "203.0.113.7";
      // The routes this bring-up added: not the disabled link's.
      e.hostRoutes = {(*cfg.Paths)[0], (*cfg.Paths)[2]};
    }
    return testing::markRunning(e, cfg);
  });
  ASSERT_TRUE(h.e.start());
  // A link edited while connected: teardown still removes what was added.
  Config edited = h.e.getConfig();
  (*edited.Paths)[0].LocalIP = "10.0.0.99";
  (*edited.Paths)[1].Enabled = true;
  ASSERT_TRUE(h.e.setConfig(edited));
  ASSERT_TRUE(h.e.stop());

  EXPECT_FALSE(h.e.isRunning());
  EXPECT_FALSE(h.e.wantsConnection());
  EXPECT_EQ(h.e.runningMode(h.e.getConfig()), "bond");  // configured mode again
  EXPECT_EQ(h.bond->closedSessions(), 1);
  EXPECT_EQ(device->closes.load(), 1);
  EXPECT_EQ(h.bond->removedRoutes(),
            (std::vector<std::string>{"203.0.113.7 via 10.0.0.5", "203.0.113.7 via 10.2.0.5"}));
  EXPECT_EQ(h.proxy->stops(), 0);
  {
    // tun and sess are guarded by mu, so even a check reads them under the lock. The inner scope
    // releases it before stop() is called again.
    std::lock_guard lock(h.e.mu);
    EXPECT_EQ(h.e.tun, nullptr);
    EXPECT_EQ(h.e.sess, nullptr);
  }
  EXPECT_TRUE(h.logged("tunnel stopped"));
  EXPECT_FALSE(h.e.stop());  // a second stop finds nothing to do
  EXPECT_EQ(device->closes.load(), 1);
}

TEST(EngineStopTest, ProxyFallbackStopsTheProxy) {
  Harness h;
  // The default settings allow the fallback, so this start still succeeds, in proxy mode, and
  // stop() has a proxy to end rather than a session.
  h.bond->failStartWith("no adapter selected");
  ASSERT_TRUE(h.e.start());
  ASSERT_TRUE(h.e.stop());
  EXPECT_EQ(h.proxy->stops(), 1);
  EXPECT_EQ(h.e.modeNote(), "");
  EXPECT_TRUE(h.logged("tunnel stopped"));
}

// A teardown step that fails is written to the log file, and the steps after
// it still run: a tunnel that does not close keeps no host route in place, a
// proxy that does not stop leaves the engine stopped all the same.
TEST(EngineStopTest, AFailedStepIsLoggedAndTheLaterStepsStillRun) {
  testing::TempDir dir;
  // The failures are looked for in the log file, not in the activity log, so the file is opened
  // before either engine runs.
  initLogFileIn(dir.path());
  {
    SCOPED_TRACE("bond: the tunnel does not close");
    Config c;
    c.Paths = std::vector<PathConfig>{{1, "eth0", "lan", "10.0.0.5", "10.0.0.1", 2, true, 0},
                                      {2, "usb0", "usb", "10.2.0.5", "10.2.0.1", 4, true, 1}};
    Harness h(c);
    auto device = std::make_shared<RecordingTun>();
    device->refuseClose = true;
    h.bond->onStart([&](engine& e, const Config& cfg) {
      {
        std::lock_guard lock(e.mu);
        e.tun = device;
        e.sess = opaqueSession();
        e.serverIP = "203.0.113.7";
        e.hostRoutes = *cfg.Paths;
      }
      return testing::markRunning(e, cfg);
    });
    ASSERT_TRUE(h.e.start());
    // The refused close does not make stop() fail: it reports success, and the session and both
    // routes are still released.
    ASSERT_TRUE(h.e.stop());
    EXPECT_EQ(device->closes.load(), 1);
    EXPECT_EQ(h.bond->closedSessions(), 1);
    EXPECT_EQ(h.bond->removedRoutes(),
              (std::vector<std::string>{"203.0.113.7 via 10.0.0.5", "203.0.113.7 via 10.2.0.5"}));
    EXPECT_TRUE(h.logged("tunnel stopped"));
    EXPECT_FALSE(h.e.isRunning());
    EXPECT_FALSE(h.e.stop());  // nothing is left for a second stop
    EXPECT_EQ(device->closes.load(), 1);
  }
  {
    SCOPED_TRACE("proxy fallback: the proxy does not stop");
    Harness h;
    h.bond->failStartWith("no adapter selected");
    h.proxy->failStopWith("listener stuck");
    ASSERT_TRUE(h.e.start());
    ASSERT_TRUE(h.e.stop());
    EXPECT_EQ(h.proxy->stops(), 1);
    EXPECT_TRUE(h.logged("tunnel stopped"));
    EXPECT_FALSE(h.e.isRunning());
    EXPECT_EQ(h.e.modeNote(), "");
  }
  // The file is closed before it is read back, after both cases have written to it.
  closeLogFile();
  const std::string file = testing::readFile(dir.path() / "korvane.log");
  EXPECT_NE(file.find("teardown: TUN close: device busy"), std::string::npos) << file;
  EXPECT_NE(file.find("teardown: proxy stop: listener stuck"), std::string::npos) << file;
}

TEST(EngineRestartTest, IdleRestartReconnectsAfterTheFirstWait) {
  Harness h(Config{}, EngineOptions{});  // the real delays
  const auto began = steadyNow();
  ASSERT_TRUE(h.e.restart());
  // Only a lower bound is checked, so a slow machine cannot fail the test. The default first wait
  // must last at least 250 ms.
  EXPECT_GE(steadyNow() - began, 250ms);
  EXPECT_TRUE(h.e.isRunning());
  // stop() refuses an idle engine, but a restart from idle must leave no line about stopping
  // first.
  EXPECT_EQ(h.countContaining("stop before reconnect"), 0);
  EXPECT_TRUE(h.logged("settings applied - reconnected automatically (attempt 1)"));
}

TEST(EngineRestartTest, SucceedsOnALaterAttempt) {
  Config c;
  // With the fallback off, proxy mode cannot turn a failed bond bring-up into a connection and
  // hide the retries.
  c.BondFallbackProxy = false;
  Harness h(c);
  ASSERT_TRUE(h.e.start());
  std::atomic<int> calls{0};
  h.bond->onStart([&](engine& e, const Config& cfg) -> Result<void> {
    // The script is installed after the first start, so calls counts only the restart's attempts:
    // 1 and 2 fail, 3 connects. That gives two "retrying" lines and a success line naming attempt
    // 3.
    if (++calls < 3) return fail("link down");
    return testing::markRunning(e, cfg);
  });
  ASSERT_TRUE(h.e.restart());
  EXPECT_EQ(h.countContaining(" - retrying"), 2);
  EXPECT_TRUE(h.logged("settings: reconnect attempt 2/7 failed: link down - retrying"));
  EXPECT_TRUE(h.logged("settings applied - reconnected automatically (attempt 3)"));
}

TEST(EngineRestartTest, GivesUpAfterSevenFailures) {
  Config c;
  c.BondFallbackProxy = false;
  Harness h(c);
  ASSERT_TRUE(h.e.start());
  h.bond->failStartWith("server address is empty");

  auto restarted = h.e.restartApply();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().text(), "server address is empty");
  // One bring-up from the start() above, then seven from the restart.
  EXPECT_EQ(h.bond->starts(), 1 + 7);
  // The last failure is logged with "retrying" too, hence 7 lines and not 6.
  EXPECT_EQ(h.countContaining(" - retrying"), 7);
  EXPECT_TRUE(h.logged("settings: reconnect attempt 7/7 failed: server address is empty - retrying"));
  EXPECT_TRUE(h.logged("settings: giving up on bond mode after 7 attempts (server address is empty)"));
  const std::string userError =
      "could not reconnect with the new settings: server address is empty - the tunnel is "
      "stopped; press Connect to retry";
  EXPECT_EQ(h.e.errorText(), userError);
  EXPECT_TRUE(h.logged(userError));
  // The user's error is logged before this closing line, so the order of the last messages matters
  // here.
  EXPECT_EQ(h.messages().back(),
            "reconnect with new settings FAILED after every attempt: server address is empty");
  EXPECT_FALSE(h.e.isRunning());
  EXPECT_FALSE(h.e.wantsConnection());
}

TEST(EngineRestartTest, ShutdownCancelsAPendingWaitAtOnce) {
  EngineOptions slow;
  // Each wait is 60 s, far beyond the 10 s allowed below, so a restart that ends in time was woken
  // and did not just run out its delay.
  slow.restartDelays.fill(std::chrono::milliseconds(60'000));
  Harness h(Config{}, slow);
  ASSERT_TRUE(h.e.start());

  Result<void> restarted;
  std::atomic<pid_t> restarter{0};
  TaskHandle task = safeGo("test-restart", [&] {
    restarter = ::gettid();
    restarted = h.e.restart();
  });
  // Shut down once the restart sleeps in its wait, so the wake-up is what ends it.
  ASSERT_TRUE(testing::waitUntil([&] { return restarter != 0 && testing::threadIsAsleep(restarter); }));
  h.e.signalShutdown();
  h.e.signalShutdown();  // closing twice is harmless
  ASSERT_TRUE(task.waitFor(10s)) << "restart still waiting after shutdown";
  ASSERT_FALSE(restarted);
  EXPECT_TRUE(restarted.error().is(errCancelled()));
  EXPECT_EQ(restarted.error().text(), "cancelled");
  EXPECT_EQ(h.bond->starts(), 1);  // no attempt after the cancelled wait
  // A cancelled restart does not bring the old connection back: the engine was running when it
  // began and is stopped now.
  EXPECT_FALSE(h.e.isRunning());

  // Once shut down, a later restart gives up before its first attempt.
  auto late = h.e.restart();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(errCancelled()));
}

TEST(EngineApplyLiveTest, ProxyModeAttemptsNoMTUChange) {
  Config c;
  c.Mode = "proxy";
  Harness h(c);
  ASSERT_TRUE(h.e.start());
  Config next = h.e.getConfig();
  next.MTU = 1400;
  next.SystemProxy = false;
  h.e.applyLive(next);

  // The whole record can be compared because next differs from the stored one only in MTU and
  // SystemProxy, which are both taken live.
  EXPECT_EQ(h.e.getConfig(), next);
  ASSERT_EQ(h.proxy->appliedLive().size(), 1u);
  EXPECT_FALSE(h.proxy->appliedLive()[0].SystemProxy);
  EXPECT_TRUE(h.bond->sentMTUs().empty());
  EXPECT_EQ(h.countContaining("MTU"), 0);
  EXPECT_EQ(h.messages().back(), "settings saved and applied without disconnecting");
}

TEST(EngineApplyLiveTest, BondSessionTakesStrategyAndMTU) {
  const struct {
    const char* name;
    bool refuseMTU;
    std::string strategy;
    // The exact new log lines, in order. The second row keeps its strategy, so no scheduler line
    // is expected there.
    std::vector<std::string> lines;
  } cases[] = {
      {"both applied", false, "flow",
       {"scheduler changed to flow (no disconnect)",
        "MTU 1400 applied to the running tunnel (no disconnect)",
        "settings saved and applied without disconnecting"}},
      {"same strategy, device refuses the MTU", true, "auto",
       {"MTU stays at the previous value: netlink said no",
        "settings saved and applied without disconnecting"}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    Harness h;
    auto device = std::make_shared<RecordingTun>();
    device->refuseMTU = row.refuseMTU;
    h.bond->onStart([&](engine& e, const Config& cfg) {
      {
        std::lock_guard lock(e.mu);
        e.tun = device;
        e.sess = opaqueSession();
      }
      return testing::markRunning(e, cfg);
    });
    ASSERT_TRUE(h.e.start());
    // Remembers how many messages the start produced, so that only those added by applyLive are
    // compared.
    const size_t before = h.messages().size();

    Config next = h.e.getConfig();
    next.MTU = 1400;
    next.Strategy = row.strategy;
    h.e.applyLive(next);

    auto all = h.messages();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
              row.lines);
    EXPECT_EQ(h.bond->strategy(), row.strategy);
    // The bond backend is sent the new MTU only if the device took it. After a refusal nothing is
    // sent and the device still shows 0.
    EXPECT_EQ(h.bond->sentMTUs(), row.refuseMTU ? std::vector<int>{} : std::vector<int>{1400});
    EXPECT_EQ(device->lastMTU.load(), row.refuseMTU ? 0 : 1400);
    // The proxy backend is given the live settings in bond mode as well, even when the MTU change
    // was refused.
    EXPECT_EQ(h.proxy->appliedLive().size(), 1u);
  }
}

TEST(EngineConfigTest, SetConfigStoresOnlyValidRecords) {
  Harness h;
  Config bad;
  bad.MTU = 1100;
  bad.Port = 0;
  auto refused = h.e.setConfig(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kErrMTURange);
  // A refused record leaves nothing behind: the engine still holds its defaults, not a mix of old
  // and new fields.
  EXPECT_EQ(h.e.getConfig(), Config{});

  Config good;
  good.Strategy = "turbo";
  // Creates the optional list with ten default links in it. Unlike a bad MTU, this excess is not
  // refused: the list is cut to 8, just as the unknown strategy becomes "auto".
  good.Paths.emplace(10);
  ASSERT_TRUE(h.e.setConfig(good));
  Config stored = h.e.getConfig();
  EXPECT_EQ(stored.Strategy, "auto");
  EXPECT_EQ(stored.Paths->size(), 8u);
}

TEST(EngineLogTest, KeepsTheNewest300AndWritesTheLogFile) {
  testing::TempDir dir;
  initLogFileIn(dir.path());
  Harness h;
  // The loop logs 301 entries, 0 to 300, and setError adds one more, 302 in all. Keeping 300 drops
  // entries 0 and 1, so the oldest left is "entry 2" and "entry 300" is next to last.
  for (int i = 0; i <= 300; ++i) h.e.logf("entry {}", i);
  h.e.setError("boom <1>");
  closeLogFile();

  auto entries = h.e.activityLog();
  ASSERT_EQ(entries.size(), kMaxLogEntries);
  EXPECT_EQ(entries.front().Message, "entry 2");
  EXPECT_EQ(entries[kMaxLogEntries - 2].Message, "entry 300");
  EXPECT_EQ(entries.back().Message, "boom <1>");
  EXPECT_EQ(entries.back().Level, "info");
  // Neighbouring entries can carry the same time, so equality must pass.
  EXPECT_LE(entries.front().At, entries.back().At);
  EXPECT_EQ(h.e.errorText(), "boom <1>");

  const std::string file = testing::readFile(dir.path() / "korvane.log");
  // Entry 0 has already left the activity log but must remain in the file, which is not cut to the
  // newest 300.
  EXPECT_NE(file.find(" [info] entry 0\n"), std::string::npos);
  EXPECT_NE(file.find(" [info] boom <1>\n"), std::string::npos);
}

// Many tasks driving one engine at once; run under TSan this checks the locking.
TEST(EngineConcurrencyTest, ConcurrentOperationsKeepAConsistentState) {
  Harness h;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(safeGo("test-churn", [&h, t] {
      for (int i = 0; i < 50; ++i) {
        // The offset t makes the four tasks begin with different operations: start, stop,
        // applyLive and setConfig. Over 50 rounds each task runs every case ten times.
        switch ((t + i) % 5) {
          case 0:
            (void)h.e.start();
            break;
          case 1:
            (void)h.e.stop();
            break;
          case 2: {
            Config c = h.e.getConfig();
            c.MTU = 1300;
            h.e.applyLive(c);
            break;
          }
          // The read and the write are two separate calls, so this may put back a record that
          // another task has just replaced. That is acceptable here, as no final settings are
          // checked.
          case 3:
            (void)h.e.setConfig(h.e.getConfig());
            break;
          default:
            (void)h.e.runningMode(h.e.getConfig());
            (void)h.e.updateInfo();
            h.e.logf("tick {}", i);
        }
      }
    }));
  }
  // The tasks hold a reference to h, so they are waited for before the final checks. A deadlock
  // shows up as a timeout here.
  for (const auto& task : tasks) ASSERT_TRUE(task.waitFor(30s));
  (void)h.e.stop();
  // The interleaving differs from run to run, so only what must hold after any order is checked: a
  // last stop leaves the engine stopped, and the log stays within its limit.
  EXPECT_FALSE(h.e.isRunning());
  EXPECT_LE(h.e.activityLog().size(), kMaxLogEntries);
}

}  // namespace
}  // namespace korvane
