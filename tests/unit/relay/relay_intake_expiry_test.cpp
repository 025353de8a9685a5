// Intake on reader threads while the timer task's maintenance forgets links
// and expires sessions: nothing removed comes back, nothing kept is lost, and
// the address map ends up holding exactly the live links. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/task.h"
#include "relay_fixture.h"
#include "testing/wait.h"

namespace korvane::relaytest {
namespace {

using RelayIntakeExpiryTest = RelayFixture;

constexpr int kKeptClients = 3;
constexpr int kAbandonedClients = 3;
// Maintenance rounds, one virtual second apart: well past a link's 60 s.
constexpr int kRounds = 70;

TEST_F(RelayIntakeExpiryTest, IntakeWhileMaintenanceExpiresSessionsNeverRevivesOrLosesOne) {
  struct clientAt {
    client c;
    UdpAddress from;
    std::shared_ptr<relaySession> session;
  };
  std::vector<clientAt> kept, abandoned;
  for (int i = 0; i < kKeptClients + kAbandonedClients; ++i) {
    const uint8_t slot = static_cast<uint8_t>(2 + i);
    const UdpAddress from = addr(("192.0.2." + std::to_string(10 + i) + ":4000").c_str());
    auto c = handshakeFrom(from, slot);
    ASSERT_TRUE(c);
    sendFrom(*c, from, kMsgPing, pingPayload(0, now.unixNanos));
    auto session = server->sessions().current(slot);
    ASSERT_NE(session, nullptr);
    (i < kKeptClients ? kept : abandoned).push_back({*c, from, session});
  }
  socket->take();
  pending.clear();

  // Virtual time since `now`, moved by the maintenance loop alone.
  std::atomic<int64_t> elapsed{0};
  const relayNow start = now;
  auto timeAt = [start](int64_t nanos) {
    relayNow t = start;
    t.steady += std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(nanos));
    t.unixNanos += nanos;
    return t;
  };
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> fed{0};
  std::atomic<uint64_t> keptPasses{0}, abandonedPasses{0};

  // Kept clients ping at the current time. Abandoned clients' datagrams carry
  // a reading of the clock taken 61 s earlier (a reader that stalled), so their
  // links are forgettable the moment they are learnt: maintenance removes
  // their sessions while datagrams for them are still being opened.
  auto feeder = [&](std::vector<clientAt>& clients, int64_t lag, std::atomic<uint64_t>& passes) {
    auto work = std::make_unique<intakeBuffers>();
    while (!stop.load()) {
      for (clientAt& ca : clients) {
        relayNow t = timeAt(elapsed.load());
        t.unixNanos -= lag;
        const auto sealed = ca.c.ch->seal(kMsgPing, pingPayload(0, t.unixNanos));
        server->handleDatagram(sealed, ca.from, *work, t);
        fed.fetch_add(1);
      }
      passes.fetch_add(1);
    }
  };
  TaskHandle keptTask = safeGo("intake-kept", [&] { feeder(kept, 0, keptPasses); });
  TaskHandle abandonedTask =
      safeGo("intake-stale", [&] { feeder(abandoned, 61'000'000'000, abandonedPasses); });

  int revived = 0;
  for (int round = 1; round <= kRounds; ++round) {
    // Each round overlaps at least one pass of each reader.
    const uint64_t k = keptPasses.load(), a = abandonedPasses.load();
    if (!testing::waitUntil([&] { return keptPasses.load() > k && abandonedPasses.load() > a; })) {
      ADD_FAILURE() << "the readers stopped making progress in round " << round;
      break;
    }
    elapsed.store(int64_t{round} * 1'000'000'000);
    const relayNow t = timeAt(elapsed.load());
    server->maintain(t);
    server->tick(t);
    for (const auto& s : server->sessions().all()) revived += s->ended() ? 1 : 0;
    socket->take();
  }
  stop.store(true);
  keptTask.wait();
  abandonedTask.wait();
  EXPECT_EQ(revived, 0) << "an ended session was found in the table";

  // Quiet now: one more maintenance over 30 s later drops every stale link,
  // session and address hint, and nothing that still lives.
  const relayNow last = timeAt(elapsed.load() + 31'000'000'000);
  server->maintain(last);
  for (const clientAt& ca : kept) {
    EXPECT_EQ(server->sessions().current(ca.c.slot), ca.session);
    EXPECT_FALSE(ca.session->ended());
    EXPECT_EQ(ca.session->findLink(ca.from), 0);
  }
  for (const clientAt& ca : abandoned) {
    EXPECT_EQ(server->sessions().forSlot(ca.c.slot), nullptr);
    EXPECT_TRUE(ca.session->ended());
  }
  EXPECT_EQ(server->sessions().sessionCount(), static_cast<size_t>(kKeptClients));
  EXPECT_EQ(server->sessions().addressCount(), static_cast<size_t>(kKeptClients));
  EXPECT_EQ(server->counters().datagrams.load(), fed.load() + 2 * (kKeptClients + kAbandonedClients));
}

}  // namespace
}  // namespace korvane::relaytest
