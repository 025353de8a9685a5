#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "bond/handshake.h"
#include "bond/path_state.h"
#include "bond/session.h"
#include "common/clock.h"
#include "dashboard/proxy_view.h"
#include "dashboard/reply.h"
#include "dashboard/state.h"

namespace korvane {
namespace {

using std::chrono::milliseconds;

PathConfig link(int64_t id, std::string name, std::string ip, bool enabled, int64_t priority) {
  PathConfig p;
  p.ID = id;
  p.Name = std::move(name);
  p.Kind = "wifi";
  p.LocalIP = std::move(ip);
  p.Enabled = enabled;
  p.Priority = priority;
  return p;
}

// A proxy in proxy mode with two paths.
class RunningProxy : public ProxyView {
 public:
  bool isRunning() override { return true; }
  bool systemProxyOn() override { return true; }
  std::string listenAddress() override { return "127.0.0.1:7789"; }
  proxyStats stats() override {
    proxyStats s;
    s.running = true;
    s.listen = "127.0.0.1:7789";
    s.links = 2;
    s.total = 7;
    s.lastError = "dial failed";
    return s;
  }
  std::vector<PathStats> linkStats() override {
    PathStats a;
    a.ID = 1;
    a.Name = "eth";
    a.State = "online";
    a.BytesUp = 100;
    a.BytesDown = 1000;
    a.Spark = {1, 2};
    PathStats b = a;
    b.ID = 2;
    b.State = "ready";
    b.BytesUp = 23;
    b.BytesDown = 4;
    return {a, b};
  }
  std::pair<uint64_t, uint64_t> sampleRates(SteadyTime) override { return {123, 1004}; }
};

TEST(StatePayloadTest, HasTheThirtySixKeysAndKeepsRecordOrderInside) {
  engine owner;
  neverStartedProxy proxy;
  owner.logf("hello <world> & {}", 1);
  const auto state = statePayload(owner, proxy, steadyNow(), unixNanos());
  const std::set<std::string> want{
      "running", "reconnecting", "uptime", "server", "client_ip", "rate_up", "rate_down",
      "total_up", "total_down", "fec_recovered", "holes_skipped", "bond_safe", "update_required",
      "server_version", "update_url", "system_proxy", "proxy_listen", "tun_read", "tun_sent",
      "tun_dropped", "error", "paths", "chart_down", "chart_up", "logs", "config", "mode",
      "mode_notice", "proxy_running", "proxy_links", "proxy_active", "proxy_total",
      "proxy_failed", "proxy_up", "proxy_down", "proxy_last_error"};
  std::set<std::string> got;
  std::vector<std::string> order;
  for (auto it = state.begin(); it != state.end(); ++it) {
    got.insert(it.key());
    order.push_back(it.key());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 36u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

  EXPECT_EQ(state["client_ip"], "10.77.0.2");
  EXPECT_EQ(state["mode"], "bond");
  ASSERT_EQ(state["logs"].size(), 1u);
  const auto& entry = state["logs"][0];
  EXPECT_EQ(entry.begin().key(), "at");
  EXPECT_EQ(entry["message"], "hello <world> & 1");
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(state["config"].begin().key(), "server");

  const std::string text = jsonText(state);
  EXPECT_NE(text.find("hello \\u003cworld\\u003e \\u0026 1"), std::string::npos) << text;
}

TEST(StatePayloadTest, IdleEngineListsConfiguredLinksAsReadyOrIdle) {
  Config cfg;
  cfg.Slot = 258;  // only the low 8 bits show
  cfg.Paths = std::vector<PathConfig>{link(7, "Wi-Fi", "192.168.1.5", true, 5),
                                      link(9, "USB", "10.0.0.9", false, 3),
                                      link(11, "LAN", "", true, 0)};
  engine owner(cfg);
  neverStartedProxy proxy;
  const auto state = statePayload(owner, proxy, steadyNow(), unixNanos());
  EXPECT_EQ(state["running"], false);
  EXPECT_EQ(state["uptime"], 0.0);
  EXPECT_EQ(state["client_ip"], "10.77.0.2");
  ASSERT_EQ(state["paths"].size(), 3u);
  const char* wantState[] = {"ready", "idle", "idle"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& p = state["paths"][i];
    EXPECT_EQ(p["state"], wantState[i]);
    EXPECT_EQ(p["priority"], static_cast<int64_t>(i));
    EXPECT_EQ(p["spark"], nlohmann::ordered_json::array({0.0, 0.0}));
    EXPECT_EQ(p["bytes_up"], 0u);
  }
  EXPECT_EQ(state["paths"][0]["id"], 7);
  EXPECT_EQ(state["paths"][0].begin().key(), "id");
  EXPECT_EQ(state["total_up"], 0u);
}

TEST(StatePayloadTest, RunningProxyGivesPathsTotalsAndItsStatistics) {
  engine owner;
  RunningProxy proxy;
  {
    std::lock_guard lock(owner.mu);
    owner.running = true;
    owner.activeMode = "proxy";
    owner.modeNotice = "Bond mode failed: x";
    owner.startAt = SteadyTime{} + std::chrono::seconds(10);
  }
  const auto state = statePayload(owner, proxy, SteadyTime{} + milliseconds(12500), unixNanos());
  EXPECT_EQ(state["mode"], "proxy");
  EXPECT_EQ(state["mode_notice"], "Bond mode failed: x");
  EXPECT_DOUBLE_EQ(state["uptime"].get<double>(), 2.5);
  ASSERT_EQ(state["paths"].size(), 2u);
  EXPECT_EQ(state["total_up"], 123u);
  EXPECT_EQ(state["total_down"], 1004u);
  EXPECT_EQ(state["system_proxy"], true);
  EXPECT_EQ(state["proxy_listen"], "127.0.0.1:7789");
  EXPECT_EQ(state["proxy_total"], 7u);
  EXPECT_EQ(state["proxy_last_error"], "dial failed");
}

TEST(SnapshotTest, BondSessionLinksCountersAndStates) {
  auto online = std::make_shared<pathState>();
  auto dead = std::make_shared<pathState>();
  auto offline = std::make_shared<pathState>();
  online->ID = 1;
  online->Enabled = true;
  dead->ID = 2;
  dead->Enabled = true;
  offline->ID = 3;
  auto sess = newSession(2, handshake{}, {online, dead, offline}, 0, 0, "auto", nullptr, nullptr);
  // Sockets that carry nothing: liveness needs one, and no traffic flows here.
  class quietSocket : public DatagramSocket {
   public:
    Result<size_t> send(std::span<const uint8_t> data, const UdpAddress*) override { return data.size(); }
    Result<size_t> receive(std::span<uint8_t>, UdpAddress*, SteadyTime) override { return fail("closed"); }
    void close() override {}
    bool isClosed() const override { return false; }
    UdpAddress localAddress() const override { return {}; }
  };
  online->setConn(std::make_shared<quietSocket>());
  dead->setConn(std::make_shared<quietSocket>());
  const int64_t now = unixNanos();
  online->started = true;
  online->lastPong = now;
  dead->started = true;
  dead->lastPong = now - 20'000'000'000;
  offline->started = false;
  online->rtt = 0.1;
  online->jitter = 0.002;
  online->loss = 0.015;
  online->bytesUp = 10;
  online->bytesDown = 20;
  dead->bytesUp = 1;
  dead->bytesDown = 2;
  {
    std::unique_lock lock(online->statsMu);
    online->rateUp = 800;
    online->spark = {1, 2, 3};
  }
  sess->fecRecover = 4;
  sess->holesSkipped = 5;
  sess->tunRead = 6;
  sess->tunSent = 7;
  sess->tunDropped = 8;
  engine owner;
  {
    std::lock_guard lock(owner.mu);
    owner.running = true;
    owner.sess = sess;
  }
  neverStartedProxy proxy;
  const stateSnapshot snap = snapshot(owner, proxy, steadyNow(), now);
  ASSERT_EQ(snap.paths.size(), 3u);
  EXPECT_EQ(snap.fecRecovered, 4u);
  EXPECT_EQ(snap.holesSkipped, 5u);
  EXPECT_EQ(snap.tunRead, 6u);
  EXPECT_EQ(snap.tunSent, 7u);
  EXPECT_EQ(snap.tunDropped, 8u);
  EXPECT_EQ(snap.totalUp, 11u);
  EXPECT_EQ(snap.totalDown, 22u);
  EXPECT_DOUBLE_EQ(snap.paths[0].RTT, 100);
  EXPECT_DOUBLE_EQ(snap.paths[0].Jitter, 2);
  EXPECT_DOUBLE_EQ(snap.paths[0].Loss, 1.5);
  EXPECT_DOUBLE_EQ(snap.paths[0].Up, 800);
  EXPECT_EQ(snap.paths[0].Spark, (std::vector<double>{1, 2, 3}));
  const char* wantState[] = {"online", "dead", "offline"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(snap.paths[i].State, wantState[i]);
  }
  // One live link with an RTT sample stripes safely.
  EXPECT_TRUE(snap.bondSafe);
}

}  // namespace
}  // namespace korvane
