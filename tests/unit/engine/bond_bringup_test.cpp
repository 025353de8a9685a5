/*
 * Drives the engine's start() and stop() through a harness with a fake server, tunnel, sockets and
 * route commands, and checks what was made and what was undone. The harness is set up first,
 * build() then makes the engine from the config, and start() runs the bring-up. The journal holds
 * the system changes in order, so the tests compare its lines to see that a failed or stopped
 * connection leaves nothing behind. Others check the version rules, when the proxy takes over, and
 * how links and interface indexes are chosen.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bond_harness.h"
#include "common/log.h"
#include "common/version.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BondHarness;

// Each add line has a del line with the same destination, gateway, device and metric. The tests
// compare whole lines, so a removal that differs in one of these does not count.
const std::string kRouteAdd1 = "ip route append 203.0.113.7/32 via 192.168.0.1 dev eth3 metric 1";
const std::string kRouteAdd2 = "ip route append 203.0.113.7/32 via 192.168.0.1 dev eth4 metric 1";
const std::string kRouteDel1 = "ip route del 203.0.113.7/32 via 192.168.0.1 dev eth3 metric 1";
const std::string kRouteDel2 = "ip route del 203.0.113.7/32 via 192.168.0.1 dev eth4 metric 1";

// What the system saw, without the "route show" look-ups.
std::vector<std::string> changes(const testing::Journal& journal) {
  std::vector<std::string> out;
  for (const auto& line : journal.lines()) {
    if (line.find("route show") == std::string::npos) out.push_back(line);
  }
  return out;
}

// The clean-up undoes every step in order, and a step that fails (the tunnel
// device does not close) is written to the log file while the later steps
// still run.
TEST(BondBringUp, HandshakeFailureUndoesEverythingInOrder) {
  // The empty text is the run in which the tunnel closes normally; with "device busy" its close
  // reports an error.
  for (const std::string tunCloseError : {"", "device busy"}) {
    SCOPED_TRACE(tunCloseError.empty() ? "every step undone" : "the tunnel does not close");
    testing::TempDir logDir;
    initLogFileIn(logDir.path());
    BondHarness h;
    h.server.answerHellos = false;
    h.handshakeTimeout = 60ms;  // the server never answers
    h.tunCloseError = tunCloseError;
    h.build(BondHarness::baseConfig());

    auto started = h.eng->start();
    // Closed before the first ASSERT, so an early return does not leave the log open, and before
    // the file is read back below.
    closeLogFile();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text().rfind("handshake failed: ", 0), 0u) << started.error().text();
    EXPECT_TRUE(started.error().text().ends_with(" (check server, port, PSK and slot)"));

    // The same list holds for both runs. A failing tunnel close still appears as "tun close", and
    // the sockets and routes after it must be undone all the same.
    const std::vector<std::string> expected{
        kRouteAdd1,           kRouteAdd2,
        "socket open 192.168.0.10", "socket open 192.168.1.10",
        "tun open 10.77.0.2 1280",
        // clean-up: tunnel, sockets, host routes
        "tun close",          "socket close 192.168.0.10", "socket close 192.168.1.10",
        kRouteDel1,           kRouteDel2,
    };
    EXPECT_EQ(changes(h.journal), expected);
    EXPECT_FALSE(h.eng->isRunning());
    EXPECT_FALSE(h.eng->wantsConnection());
    EXPECT_TRUE(h.proxy->startedWith().empty());  // fallback off
    const std::string logFile = testing::readFile(logDir.path() / "korvane.log");
    // Compares two booleans: the log line must be there when the close failed and must be absent
    // when it did not.
    EXPECT_EQ(logFile.find("bring-up clean-up: TUN close: device busy") != std::string::npos,
              !tunCloseError.empty())
        << logFile;
  }
}

TEST(BondBringUp, HandshakeFailureWithFallbackRunsProxyMode) {
  BondHarness h;
  h.server.answerHellos = false;
  h.handshakeTimeout = 60ms;  // the server never answers
  Config cfg = BondHarness::baseConfig();
  cfg.BondFallbackProxy = true;
  h.build(cfg);

  ASSERT_TRUE(h.eng->start());
  // The fallback counts as a successful start, so start() returns no error, and the reason for the
  // switch is kept in modeNote().
  ASSERT_EQ(h.proxy->startedWith().size(), 1u);
  EXPECT_EQ(h.proxy->startedWith()[0].Mode, "proxy");
  EXPECT_EQ(h.eng->runningMode(cfg), "proxy");
  EXPECT_EQ(h.eng->modeNote().rfind("Bond mode failed: handshake failed: ", 0), 0u);
  // The bond's tunnel has to be closed even though the engine is now running, because the proxy
  // does not take it over.
  EXPECT_TRUE(h.lastTun()->closed());
}

// A Disconnect while the bring-up waits in the handshake: the bring-up ends
// with its failure and undoes what it made, and no proxy takes the bond's
// place, although the fallback is on.
TEST(BondBringUp, ADisconnectDuringTheBringUpGetsNoProxyInItsPlace) {
  BondHarness h;
  h.server.answerHellos = false;
  h.handshakeTimeout = 1s;  // the window in which the Disconnect comes
  Config cfg = BondHarness::baseConfig();
  cfg.BondFallbackProxy = true;
  h.build(cfg);
  Result<void> started;
  TaskHandle starting = safeGo("test-connect", [&] { started = h.eng->start(); });
  // The tunnel is the last thing opened before the handshake, so once it exists the Disconnect
  // lands in the handshake wait or just before it.
  ASSERT_TRUE(BondHarness::eventually([&] { return h.lastTun() != nullptr; }));
  const auto stopped = h.eng->stop();
  // `started` is written by the other task, so it may be read only after this wait.
  starting.wait();

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text().rfind("handshake failed: ", 0), 0u) << started.error().text();
  EXPECT_FALSE(stopped);  // "not running": nothing came up
  EXPECT_TRUE(h.proxy->startedWith().empty());
  EXPECT_FALSE(h.eng->isRunning());
  EXPECT_FALSE(h.eng->wantsConnection());
  EXPECT_TRUE(h.lastTun()->closed());
}

// Only routes the bring-up added are removed, by clean-up or teardown: not an
// identical route that was there before, and not routes of links edited while
// connected.
TEST(BondBringUp, RemovesExactlyTheHostRoutesItAdded) {
  {
    SCOPED_TRACE("clean-up after a failed handshake");
    BondHarness h;
    h.server.answerHellos = false;
    h.handshakeTimeout = 60ms;  // the server never answers
    // An identical route through eth3 already exists. The bring-up adds none for that link and so
    // must not remove it either.
    h.runner.routesBefore = {"eth3"};
    h.build(BondHarness::baseConfig());
    ASSERT_FALSE(h.eng->start());
    const auto lines = changes(h.journal);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRouteAdd1), 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRouteDel1), 0) << "removed a route it did not add";
    // The second link's route is the control: it was added by this bring-up, so the clean-up has
    // to take it away exactly once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRouteDel2), 1);
  }
  {
    SCOPED_TRACE("teardown after the links were edited");
    BondHarness h;
    // A notice is a version line, a link line and a message. With the client's own version and the
    // rest empty, the live version check passes and start() can finish.
    h.server.setNotice(std::string(kClientVersion) + "\n\n");
    h.runner.routesBefore = {"eth3"};
    h.build(BondHarness::baseConfig());
    auto started = h.eng->start();
    ASSERT_TRUE(started) << started.error().text();
    Config edited = h.eng->getConfig();
    // The edit replaces both links with a new one while connected. A teardown that worked from the
    // current settings would look for the new link's route and leave the eth4 route behind.
    edited.Paths = std::vector<PathConfig>{testing::harnessLink(7, "192.168.7.10", 7)};
    ASSERT_TRUE(h.eng->setConfig(edited));
    ASSERT_TRUE(h.eng->stop());
    std::vector<std::string> removed;
    for (const auto& line : changes(h.journal)) {
      if (line.find("route del") != std::string::npos) removed.push_back(line);
    }
    // One removal is right: the eth3 route was there before, and the edited link never had a route
    // added.
    EXPECT_EQ(removed, std::vector<std::string>{kRouteDel2});
  }
}

// Failures of the settings checks and of the steps after them: the error text
// and whether anything was made that the clean-up had to undo.
TEST(BondBringUp, FailuresReturnTheirTextAndLeaveNothing) {
  struct Row {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and reach the config and the
    // harness through their arguments.
    void (*change)(Config&, BondHarness&);
    std::string error;
    // False for failures found before the host routes are added. From the bad adapter IP on, the
    // routes are already in place when the step fails and have to be removed again.
    bool routesMade;
  };
  const std::vector<Row> rows{
      {"empty server", [](Config& c, BondHarness&) { c.Server.clear(); }, "server address is empty", false},
      {"PSK of seven", [](Config& c, BondHarness&) { c.PSK = "1234567"; }, "PSK too short (minimum 8 characters)",
       false},
      {"unresolvable server", [](Config& c, BondHarness&) { c.Server = "relay.invalid"; },
       "invalid server address: lookup relay.invalid:47823: no such host", false},
      {"no enabled link",
       [](Config& c, BondHarness&) {
         for (auto& link : *c.Paths) link.Enabled = false;
       },
       "no adapter selected", false},
      {"bad adapter IP", [](Config& c, BondHarness&) { (*c.Paths)[1].LocalIP = "not-an-ip"; },
       "invalid adapter IP not-an-ip: lookup not-an-ip:0: no such host", true},
      {"socket refused", [](Config&, BondHarness& h) { h.failSocketFor = "192.168.1.10"; },
       "cannot open link link2 (192.168.1.10): bind: cannot assign requested address", true},
      {"tunnel refused", [](Config&, BondHarness& h) { h.failTun = true; }, "cannot open TUN device: no tun driver",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BondHarness h;
    Config cfg = BondHarness::baseConfig();
    // Must come before build(), which takes the config as it is then.
    row.change(cfg, h);
    h.build(cfg);
    auto started = h.eng->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), row.error);
    EXPECT_FALSE(h.eng->isRunning());
    int opened = 0, closed = 0, added = 0, removed = 0;
    for (const auto& line : changes(h.journal)) {
      // Each comparison adds 0 or 1, so the four sums count matching journal lines.
      opened += line.rfind("socket open", 0) == 0 || line.rfind("tun open", 0) == 0;
      closed += line.rfind("socket close", 0) == 0 || line == "tun close";
      added += line.find("route append") != std::string::npos;
      removed += line.find("route del") != std::string::npos;
    }
    EXPECT_EQ(opened, closed);
    EXPECT_EQ(added, removed);
    // The two balance checks above also hold when nothing was made at all (0 equals 0). This one
    // tells the early failures from those that really had something to undo.
    EXPECT_EQ(added > 0, row.routesMade);
  }
}

TEST(BondBringUp, UpWithLinksNumberedByConfiguredPosition) {
  BondHarness h;
  h.server.setNotice(std::string(kClientVersion) + "\n\n");
  Config cfg = BondHarness::baseConfig();
  // The first link is disabled and the second has interface index 0, so the one link that comes up
  // shows both how links are numbered and how a missing index is filled in from the scan.
  cfg.Paths = std::vector<PathConfig>{testing::harnessLink(1, "192.168.0.10", 3, false),
                                      testing::harnessLink(2, "192.168.1.10", 0)};
  h.scanner.setAdapters({detectedAdapter{"eth9", "Intel Ethernet", "192.168.1.10", "192.168.0.1", "", 9, "", ""}});
  h.build(cfg);

  auto started = h.eng->start();
  ASSERT_TRUE(started) << started.error().text();
  std::vector<std::shared_ptr<pathState>> paths;
  {
    // The engine's own tasks are running by now, so its fields are read under its mutex. Copying
    // the shared pointers keeps the path objects alive past stop(), for the conn() check at the
    // end.
    std::lock_guard lock(h.eng->mu);
    paths = h.eng->paths;
    EXPECT_EQ(h.eng->activeMode, "bond");
    EXPECT_EQ(h.eng->serverIP, "203.0.113.7");
  }
  ASSERT_EQ(paths.size(), 1u);
  // The number is the link's position in the configured list, counted from 0 with disabled links
  // included. Counting the enabled links alone would give 0 here.
  EXPECT_EQ(paths[0]->Priority, 1);
  EXPECT_TRUE(paths[0]->started.load());
  // The refresh put index 9 into the configuration, so the host route uses it.
  EXPECT_EQ(h.saves.load(), 1);
  EXPECT_TRUE(h.hasLine("link2 (192.168.1.10): outgoing interface pinned to #9"));
  EXPECT_TRUE(h.hasLine("handshake OK with 203.0.113.7, slot 2, tunnel address 10.77.0.2"));
  EXPECT_TRUE(h.hasLine("server version 3.2.0 matches this client (checked on the live session)"));
  EXPECT_TRUE(h.hasLine("tunnel active: 1 links, FEC 10:1, MTU 1280, scheduler auto"));
  EXPECT_EQ(h.probes.load(), 0);  // "bond" runs no preflight

  ASSERT_TRUE(h.eng->stop());
  EXPECT_TRUE(h.lastTun()->closed());
  EXPECT_FALSE(paths[0]->conn());
  const auto lines = changes(h.journal);
  // The host route goes last in the teardown, after the tunnel and the socket, and names eth9, the
  // device used when it was added.
  EXPECT_EQ(lines.back(), "ip route del 203.0.113.7/32 via 192.168.0.1 dev eth9 metric 1");
}

// Fails its first scan (the refresh), then finds the adapter.
class SecondScanFinds final : public AdapterScanner {
 public:
  Result<std::vector<detectedAdapter>> scanAdapters() override {
    // fetch_add returns the value before the addition, so 0 marks the first call and later calls
    // succeed.
    if (scans_.fetch_add(1) == 0) return fail("scan busy");
    return std::vector<detectedAdapter>{{"eth5", "Intel Ethernet", "192.168.0.10", "192.168.0.1", "", 5, "lan", "LAN"}};
  }
  int scans() const { return scans_.load(); }

 private:
  std::atomic<int> scans_{0};
};

TEST(BondBringUp, IndexLearnedFromTheScanIsNotUsedForHostRoutes) {
  BondHarness h;
  SecondScanFinds scanner;
  h.scannerOverride = &scanner;
  h.server.setNotice(std::string(kClientVersion) + "\n\n");
  Config cfg = BondHarness::baseConfig();
  // Index 0 leaves the interface unknown in the settings. The failed refresh cannot fill it in, so
  // the second scan has to supply it.
  cfg.Paths = std::vector<PathConfig>{testing::harnessLink(1, "192.168.0.10", 0)};
  h.build(cfg);
  auto started = h.eng->start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(scanner.scans(), 2);
  EXPECT_TRUE(h.hasLine("adapter refresh unavailable; using saved metadata: scan busy"));
  EXPECT_TRUE(h.hasLine("link1 (192.168.0.10): interface index #5 taken from the adapter scan"));
  EXPECT_TRUE(h.hasLine("link1 (192.168.0.10): outgoing interface pinned to #5"));
  // The index came too late for the host routes, so neither an add nor a removal may appear,
  // although the socket is pinned to #5.
  for (const auto& line : changes(h.journal)) EXPECT_EQ(line.find("route "), std::string::npos) << line;
  EXPECT_EQ(h.saves.load(), 0);  // the learned index is not saved
}

TEST(BondBringUp, TenLinksRouteAllAndCarryEight) {
  BondHarness h;
  h.server.setNotice(std::string(kClientVersion) + "\n\n");
  Config cfg = BondHarness::baseConfig();
  cfg.Paths = std::vector<PathConfig>{};
  for (int i = 0; i < 10; ++i) cfg.Paths->push_back(testing::harnessLink(i + 1, fmt::format("10.9.{}.2", i), 10 + i));
  h.build(cfg);
  ASSERT_TRUE(h.eng->start());
  int routes = 0, sockets = 0;
  for (const auto& line : changes(h.journal)) {
    routes += line.find("route append") != std::string::npos;
    sockets += line.rfind("socket open", 0) == 0;
  }
  // Routes are made for all ten enabled links, while sockets and paths stop at eight. The two
  // extra routes are expected here and not a leak.
  EXPECT_EQ(routes, 10);
  EXPECT_EQ(sockets, 8);
  std::lock_guard lock(h.eng->mu);
  EXPECT_EQ(h.eng->paths.size(), 8u);
}

TEST(BondBringUp, MissingVersionNoticeTearsDownAfterTheWait) {
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "fallback on" : "fallback off");
    BondHarness h;
    // No notice is set on the server, so start() has to sit out this wait before it gives up. The
    // handshake itself succeeds.
    h.timings.versionWait = 300ms;
    Config cfg = BondHarness::baseConfig();
    cfg.BondFallbackProxy = fallback;
    h.build(cfg);
    const auto before = std::chrono::steady_clock::now();
    auto started = h.eng->start();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(h.hasLine("version check failed: server sent no version notice - refusing connection"));
    // The session was already up when the check failed, so this ends through the normal teardown
    // and not through the bring-up clean-up.
    EXPECT_TRUE(h.hasLine("tunnel stopped"));
    EXPECT_TRUE(h.lastTun()->closed());
    const std::string text =
        "relay version could not be verified: the server sent no version notice; update the relay to 3.2.0 and "
        "reconnect";
    if (fallback) {
      ASSERT_TRUE(started);
      // A missing notice still lets the proxy take over, unlike a version mismatch, which blocks
      // the fallback. The same text ends up in the mode note here and in the error without
      // fallback.
      EXPECT_EQ(h.eng->modeNote(), "Bond mode failed: " + text);
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().text(), text);
      EXPECT_EQ(h.eng->errorText(), text);
      EXPECT_FALSE(h.eng->isRunning());
    }
  }
}

TEST(BondBringUp, OtherModeTextRunsPreflightAndSkipsTheLiveWait) {
  BondHarness h;
  h.timings.versionWait = 120s;  // would show if waited for
  // The final false means the server did not answer the probe. That is logged but does not stop
  // the connection.
  h.probeAnswer = serverVersionInfo{"", "", "", false};
  Config cfg = BondHarness::baseConfig();
  // The mode is still run as bond, but since it is not spelled exactly "bond" the version is
  // probed up front, and the wait on the live session is skipped.
  cfg.Mode = "BOND";
  h.build(cfg);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.eng->start());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);  // far below the wait, however busy the machine
  EXPECT_EQ(h.probes.load(), 1);
  EXPECT_TRUE(
      h.hasLine("version check: server did not answer the handshake (older server or wrong address)"));
  EXPECT_EQ(h.eng->runningMode(cfg), "bond");
}

TEST(BondBringUp, PreflightMismatchRefusesBeforeAnythingIsMade) {
  BondHarness h;
  // The probe answers with another version than the client's 3.2.0, so start() must refuse while
  // the journal is still empty: no route, socket or tunnel.
  h.probeAnswer = serverVersionInfo{"3.3.0", "https://update.example/", "", true};
  Config cfg = BondHarness::baseConfig();
  cfg.Mode = "Bond";
  cfg.BondFallbackProxy = true;
  h.build(cfg);
  auto started = h.eng->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "this client (3.2.0) is not accepted by server 3.3.0 - update at https://update.example/");
  EXPECT_TRUE(changes(h.journal).empty());
  EXPECT_TRUE(h.proxy->startedWith().empty());  // blocked: no fallback
  EXPECT_EQ(h.box.shown().size(), 1u);
}

TEST(BondBringUp, LiveMismatchRefusesAndBlocksTheFallback) {
  BondHarness h;
  // This mismatch arrives over the live session, when the tunnel already exists. The checks
  // therefore include its closing, besides the refusal and the blocked fallback.
  h.server.setNotice("3.1.0\nhttps://update.example/\nPlease update");
  Config cfg = BondHarness::baseConfig();
  cfg.BondFallbackProxy = true;
  h.build(cfg);
  auto started = h.eng->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "this client (3.2.0) is not accepted by server 3.1.0 - update at https://update.example/");
  EXPECT_TRUE(h.eng->updateInfo().Required);
  EXPECT_TRUE(h.proxy->startedWith().empty());
  EXPECT_FALSE(h.eng->isRunning());
  EXPECT_TRUE(h.lastTun()->closed());
}

// The mismatch is the error even while the version box is still open (the
// session's notice signal comes only once the box is dismissed).
TEST(BondBringUp, LiveMismatchIsReportedWhileTheBoxIsOpen) {
  BondHarness h;
  // Holds the box open while start() is waiting for the verdict. If start() relied on the notice
  // signal alone, it could report a missing notice instead of the mismatch.
  h.box.openFor = 3000ms;
  h.server.setNotice("3.1.0\nhttps://update.example/\nPlease update");
  h.build(BondHarness::baseConfig());
  auto started = h.eng->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "this client (3.2.0) is not accepted by server 3.1.0 - update at https://update.example/");
  EXPECT_FALSE(h.eng->isRunning());
}

TEST(BondBringUp, ProxyModeStartsOnlyTheProxy) {
  BondHarness h;
  Config cfg = BondHarness::baseConfig();
  cfg.Mode = "proxy";
  h.build(cfg);
  ASSERT_TRUE(h.eng->start());
  EXPECT_EQ(h.proxy->startedWith().size(), 1u);
  EXPECT_EQ(h.eng->runningMode(Config{}), "proxy");
  // Proxy mode makes no routes, sockets or tunnel, and the next check shows that it does not probe
  // the server version either.
  EXPECT_TRUE(changes(h.journal).empty());
  EXPECT_EQ(h.probes.load(), 0);
}

TEST(BondBringUp, AutoStopOffStartsNoWatchers) {
  BondHarness h;
  h.server.setNotice(std::string(kClientVersion) + "\n\n");
  h.build(BondHarness::baseConfig());  // AutoStop off
  ASSERT_TRUE(h.eng->start());
  // Ends the session without going through the engine's stop(), as a lost connection would.
  h.currentSession()->close();
  // The session's own tasks end with it; a watcher would still run (or have
  // brought up a new session whose tasks run).
  ASSERT_TRUE(BondHarness::eventually([&] { return h.backend->runningBackgroundTasks() == 0; }));
  // Nobody reacted: the engine still counts the ended session as running.
  EXPECT_TRUE(h.eng->isRunning());
  EXPECT_EQ(h.countLines("session lost"), 0);
}

}  // namespace
}  // namespace korvane
