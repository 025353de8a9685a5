/*
 * Checks how a bond backend moves packets and reacts to version notices, using the harness's fakes
 * in place of a real tunnel, sockets and server. Some tests call bringUp to get a live session,
 * while others only build the harness and call the backend directly, with no start. Packets enter
 * at the fake tunnel and are counted at the fake server, or go straight to writeTunnel. Work that
 * ends in the background is awaited by polling or on the session's done signal.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bond_harness.h"
#include "common/version.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::BondHarness;

// A minimal IPv4/UDP packet (20-byte header, protocol 17).
std::vector<uint8_t> udpPacket(size_t size = 60) {
  // The zero fill leaves the checksum and the UDP header at 0. The writes below reach byte 19, so
  // size must be at least 20.
  std::vector<uint8_t> packet(size, 0);
  packet[0] = 0x45;
  // Total length, high byte first: 1400 is 0x0578, so the two bytes become 5 and 0x78.
  packet[2] = static_cast<uint8_t>(size >> 8);
  packet[3] = static_cast<uint8_t>(size);
  packet[8] = 64;
  packet[9] = 17;
  packet[12] = 10, packet[13] = 77, packet[15] = 2;
  packet[16] = 8, packet[17] = 8, packet[18] = 8, packet[19] = 8;
  return packet;
}

// The notice is set before the start because the server sends it right after its hello reply; it
// carries the client's own version, so it causes no mismatch. A failed ASSERT here returns from
// this helper only, and the calling test goes on.
void bringUp(BondHarness& h, Config cfg = BondHarness::baseConfig()) {
  h.server.setNotice(std::string(kClientVersion) + "\n\n");
  h.build(cfg);
  auto started = h.eng->start();
  ASSERT_TRUE(started) << started.error().text();
}

TEST(BondPump, WriteWarnsAtFirstAndEveryFiveHundredthRefusal) {
  BondHarness h;
  h.build(BondHarness::baseConfig());
  auto tun = std::make_shared<testing::FakeTun>();
  const std::vector<uint8_t> packet = udpPacket(1400);

  // No device: dropped silently, nothing counted.
  h.backend->writeTunnel(*h.eng, packet);
  EXPECT_EQ(h.eng->packetsIn.load() + h.eng->tunWriteDrop.load(), 0u);

  {
    // Puts a device in place without a session, so no other task writes to it and the counts below
    // are exact.
    std::lock_guard lock(h.eng->mu);
    h.eng->tun = tun;
  }
  h.backend->writeTunnel(*h.eng, packet);
  EXPECT_EQ(h.eng->packetsIn.load(), 1u);
  EXPECT_EQ(h.eng->downBytes.load(), 1400u);

  tun->refuseWrites(true);
  // Refusals 1, 500 and 1000 warn, each with the running total; the rest only count.
  for (int i = 0; i < 1000; ++i) h.backend->writeTunnel(*h.eng, packet);
  EXPECT_EQ(h.eng->tunWriteDrop.load(), 1000u);
  const std::string tail = " packet(s) from the server did not fit the tunnel MTU (1400 bytes) - check that both sides "
                           "run the same version";
  std::vector<std::string> warnings;
  for (const auto& line : h.logLines()) {
    if (line.rfind("warning: ", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"warning: 1" + tail, "warning: 500" + tail, "warning: 1000" + tail}));
  // Declared after the harness, this lock is released before the harness's destructor stops the
  // engine.
  std::lock_guard lock(h.eng->mu);
  h.eng->tun.reset();
}

TEST(BondPump, ReadCarriesPacketsAndAReadErrorEndsTheSession) {
  BondHarness h;
  bringUp(h);
  for (int i = 0; i < 5; ++i) h.lastTun()->inject(udpPacket());
  ASSERT_TRUE(BondHarness::eventually([&] { return h.server.dataSeen.load() >= 5; }));
  EXPECT_EQ(h.eng->packetsOut.load(), 5u);

  // Taken before the failure, so the test still holds this session when it ends.
  auto s = h.currentSession();
  h.lastTun()->failReads("device gone");
  ASSERT_TRUE(s->done.waitFor(2s));
  EXPECT_EQ(h.eng->errorText(), "TUN read failed: device gone");
}

TEST(BondPump, MtuSelfTestProbesSmallerAndReports) {
  struct Row {
    // At 1371 the 1400-byte try gets no answer but the 1360-byte one does; at 100 all three tries
    // fail.
    size_t echoLimit;  // largest ping payload the server answers
    std::vector<std::string> lines;
  };
  const std::string warn1 =
      "WARNING: 1400-byte packets never came back on any link - the path PC->VPS drops large UDP packets.";
  const std::string warn2 =
      "Set MTU to 1200 in Settings and reconnect; if it still fails, check the ISP/router for UDP filtering.";
  const std::vector<Row> rows{
      {100000, {"MTU self-test OK: full-size packets pass on every link (1400 bytes)"}},
      {1371,
       {"full-size packets did not return - retrying with MTU 1360",
        "MTU self-test OK: full-size packets pass on every link (1360 bytes)"}},
      {100,
       {"full-size packets did not return - retrying with MTU 1360",
        "full-size packets did not return - retrying with MTU 1320", warn1, warn2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.echoLimit);
    BondHarness h;
    h.server.echoLimit = row.echoLimit;
    Config cfg = BondHarness::baseConfig();
    cfg.MTU = 1400;
    bringUp(h, cfg);
    const std::string& last = row.lines.back();
    // The last expected line marks the end of the self-test, so the earlier ones are already
    // logged.
    ASSERT_TRUE(BondHarness::eventually([&] { return h.hasLine(last); }));
    std::vector<std::string> seen;
    for (const auto& line : h.logLines()) {
      for (const char* prefix : {"MTU self-test", "full-size", "WARNING", "Set MTU"}) {
        if (line.rfind(prefix, 0) == 0) seen.push_back(line);
      }
    }
    EXPECT_EQ(seen, row.lines);
  }
}

TEST(BondNotice, MatchingVersionOnlyRecords) {
  BondHarness h;
  h.build(BondHarness::baseConfig());
  h.backend->handleNotice(*h.eng, "3.2.0", "https://u/", "hello");
  const UpdateInfo info = h.eng->updateInfo();
  EXPECT_FALSE(info.Required);
  EXPECT_EQ(info.ServerVersion, "3.2.0");
  EXPECT_EQ(info.URL, "https://u/");
  EXPECT_EQ(info.Message, "hello");
  EXPECT_TRUE(h.logLines().empty());
  EXPECT_TRUE(h.box.shown().empty());
}

TEST(BondNotice, MismatchBoxesAndStopsTheEngineLater) {
  struct Row {
    std::string url, message, box;
    bool askOperator;
  };
  const std::vector<Row> rows{
      {"", "",
       "This version of KorVane is no longer accepted by the server.\n\nClient version: 3.2.0\nServer version: 3.1.0",
       true},
      {"https://update.example/", "Please update",
       "Please update\n\nClient version: 3.2.0\nServer version: 3.1.0\n\nOpen this page to update:\n"
       "https://update.example/",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.box);
    BondHarness h;
    // Must be set before bringUp, as build hands the timings to the backend.
    h.timings.versionStopDelay = 200ms;
    bringUp(h);
    ASSERT_TRUE(h.eng->isRunning());
    // Read before the notice, so the measured time cannot come out shorter than the stop delay.
    const auto at = std::chrono::steady_clock::now();
    h.backend->handleNotice(*h.eng, "3.1.0", row.url, row.message);
    // The same notice again (a repeat, or a copy on another link): no second box, log line or stop.
    h.backend->handleNotice(*h.eng, "3.1.0", row.url, row.message);
    // Checked without polling: the box must be recorded by the time handleNotice returns.
    ASSERT_EQ(h.box.shown().size(), 1u);
    const auto lines = h.logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "version mismatch: client 3.2.0, server 3.1.0 - connectivity blocked"),
              1);
    EXPECT_EQ(h.box.shown()[0].first, "KorVane update required");
    EXPECT_EQ(h.box.shown()[0].second, row.box);
    EXPECT_EQ(h.hasLine("server did not send an update URL - ask the server operator"), row.askOperator);
    EXPECT_EQ(h.hasLine("update page: https://update.example/"), !row.askOperator);
    EXPECT_TRUE(h.hasLine("version mismatch: client 3.2.0, server 3.1.0 - connectivity blocked"));
    EXPECT_EQ(h.eng->errorText(), "Version mismatch (client 3.2.0, server 3.1.0). Update required.");
    ASSERT_TRUE(BondHarness::eventually([&] { return !h.eng->isRunning(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - at, 200ms);
    // A later matching notice leaves the block in place.
    h.backend->handleNotice(*h.eng, "3.2.0", "", "");
    EXPECT_TRUE(h.eng->updateInfo().Required);
  }
}

}  // namespace
}  // namespace korvane
