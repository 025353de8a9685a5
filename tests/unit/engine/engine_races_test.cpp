// The engine's operations that race with each other: applying live settings
// against a newer save or a teardown, the proxy fallback against a Disconnect
// or a bond connection that came up, and two quick settings reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/task.h"
#include "engine/engine.h"
#include "testing/fake_engine_backends.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

class RecordingTun : public tunDevice {
 public:
  Result<void> Close() override { return {}; }
  Result<size_t> Read(std::span<uint8_t>) override { return size_t{0}; }
  Result<void> SetMTU(int mtu) override {
    lastMTU = mtu;
    return {};
  }
  Result<size_t> Write(std::span<const uint8_t> packet) override { return packet.size(); }
  std::string name() const override { return "Korvane"; }
  std::atomic<int> lastMTU{0};
};

std::shared_ptr<session> opaqueSession() {
  static int token = 0;
  return std::shared_ptr<session>(reinterpret_cast<session*>(&token), [](session*) {});
}

struct Harness {
  explicit Harness(EngineOptions options = {}) : e(Config{}, options) {
    e.setBond(bond);
    e.setProxy(proxy);
  }
  bool loggedContaining(const std::string& part) {
    const auto all = e.activityLog();
    return std::any_of(all.begin(), all.end(), [&](const logEntry& entry) {
      return entry.Message.find(part) != std::string::npos;
    });
  }
  // Bring-ups that leave a device and a session, as bond mode does.
  void bondWithDevice() {
    bond->onStart([this](engine& owner, const Config& cfg) {
      {
        std::lock_guard lock(owner.mu);
        owner.tun = device;
        owner.sess = opaqueSession();
      }
      return testing::markRunning(owner, cfg);
    });
  }

  std::shared_ptr<testing::FakeBondBackend> bond = std::make_shared<testing::FakeBondBackend>();
  std::shared_ptr<testing::FakeProxyBackend> proxy = std::make_shared<testing::FakeProxyBackend>();
  std::shared_ptr<RecordingTun> device = std::make_shared<RecordingTun>();
  engine e;
};

// The record handed to applyLive was captured when the request arrived; a
// newer save and the bring-up's refreshed links must survive it, and it waits
// for a teardown or bring-up in progress.
TEST(EngineRacesTest, ApplyLiveTakesOnlyLiveFieldsUnderTheRunMutex) {
  Harness h;
  h.bondWithDevice();
  ASSERT_TRUE(h.e.start());
  Config stale = h.e.getConfig();
  stale.MTU = 1400;
  stale.Strategy = "flow";
  stale.SystemProxy = false;

  Config newer = h.e.getConfig();
  newer.Server = "203.0.113.20";
  newer.Paths = std::vector<PathConfig>{PathConfig{1, "eth0", "lan", "192.0.2.10", "192.0.2.1", 3, true, 0}};
  ASSERT_TRUE(h.e.setConfig(newer));

  TaskHandle applying;
  {
    std::lock_guard busy(h.e.runMu);  // a bring-up or teardown in progress
    std::atomic<pid_t> applier{0};
    applying = safeGo("terapkan-setelan-live", [&] {
      applier = ::gettid();
      h.e.applyLive(stale);
    });
    // The change waits for the run mutex, asleep, while it is held.
    ASSERT_TRUE(testing::waitUntil([&] { return applier != 0 && testing::threadIsAsleep(applier); }));
    EXPECT_EQ(h.device->lastMTU.load(), 0) << "the device was changed during a teardown or bring-up";
  }
  applying.wait();

  const Config now = h.e.getConfig();
  EXPECT_EQ(now.Server, "203.0.113.20");
  ASSERT_TRUE(now.Paths.has_value());
  EXPECT_EQ(now.Paths->size(), 1u);
  EXPECT_EQ(now.MTU, 1400);
  EXPECT_EQ(now.Strategy, "flow");
  EXPECT_FALSE(now.SystemProxy);
  EXPECT_EQ(h.device->lastMTU.load(), 1400);
  ASSERT_EQ(h.proxy->appliedLive().size(), 1u);
  EXPECT_EQ(h.proxy->appliedLive().front().Server, "203.0.113.20");
}

TEST(EngineRacesTest, NoProxyFallbackAfterDisconnectOrBesideABondConnection) {
  {
    SCOPED_TRACE("Disconnect pressed during the bring-up");
    Harness h;
    h.bond->onStart([](engine& owner, const Config&) -> Result<void> {
      std::lock_guard lock(owner.mu);  // what stop() does before it waits for the bring-up
      owner.want = false;
      return fail("handshake failed: timeout (check server, port, PSK and slot)");
    });
    EXPECT_FALSE(h.e.start());
    EXPECT_TRUE(h.proxy->startedWith().empty());
    EXPECT_FALSE(h.e.isRunning());
  }
  {
    SCOPED_TRACE("a bond connection came up before the watchdog's fallback");
    Harness h;
    h.bondWithDevice();
    ASSERT_TRUE(h.e.start());
    auto fallback = h.e.runProxyFallback("Bond connection lost - running in proxy mode", h.e.getConfig());
    EXPECT_FALSE(fallback);
    EXPECT_TRUE(h.proxy->startedWith().empty());
    std::lock_guard lock(h.e.mu);
    EXPECT_EQ(h.e.activeMode, "bond");
  }
}

// Two settings changes in quick succession: the later reconnect supersedes the
// earlier, and the engine ends connected with no error.
TEST(EngineRacesTest, ALaterReconnectSupersedesAnEarlierOne) {
  EngineOptions options;
  options.restartDelays.fill(1ms);
  options.restartDelays[0] = 300ms;
  Harness h(options);
  h.bondWithDevice();
  ASSERT_TRUE(h.e.start());

  std::atomic<bool> firstOK{false};
  std::atomic<bool> secondOK{false};
  TaskHandle first = safeGo("terapkan-setelan", [&] { firstOK = h.e.restartApply().has_value(); });
  TaskHandle second = safeGo("terapkan-setelan", [&] { secondOK = h.e.restartApply().has_value(); });
  first.wait();
  second.wait();

  EXPECT_TRUE(h.e.isRunning());
  EXPECT_EQ(h.e.errorText(), "");
  EXPECT_FALSE(h.loggedContaining("FAILED"));
  EXPECT_TRUE(firstOK || secondOK);
}

}  // namespace
}  // namespace korvane
