/*
 * Tests a session's background work over in-memory links: tuning the reorder wait from link
 * measurements, sending pings and probes, reporting links that stay silent, and reading datagrams
 * until close. The first tests call these functions directly and check what they leave in the
 * session, on the links or in the log. The later ones run readers or the whole set of loops as
 * tasks, wait for a link's counters or estimates to change, then close the session and require the
 * tasks to end. A scripted socket feeds one reader a fixed series of errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "bond/loops.h"
#include "session_fixture.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using sessiontest::SessionFixture;

// Rounds to the nearest millisecond, because a wait computed in floating point may land just below
// a whole number: 81.9999 must read as 82, where truncation would give 81.
long long waitMillis(const session& s) {
  return std::llround(std::chrono::duration<double, std::milli>(s.reorder.maxWait()).count());
}

TEST(LoopsReorderWait, FollowsRttSpreadAndJitter) {
  struct linkRow {
    // Round-trip time and jitter are in seconds, and an rtt of 0 means no sample. The spread is
    // slowest minus fastest among the links that count, as 80 - 30 = 50 ms in the first row.
    double rtt;
    double jitter;
    bool alive = true;
    bool enabled = true;
  };
  struct row {
    const char* name;
    std::vector<linkRow> links;
    long long wantMillis;
  };
  const row rows[] = {
      {"spread of 50 ms and 5 ms jitter", {{0.030, 0.005}, {0.080, 0.001}}, 82},
      {"one link, raised to the 15 ms floor", {{0.020, 0.001}}, 15},
      {"spread of 300 ms, lowered to 200 ms", {{0.010, 0}, {0.310, 0}}, 200},
      {"no link with a sample keeps 20 ms", {{0, 0.004}, {0, 0}}, 20},
      {"dead links do not count for the spread, but their jitter does",
       {{0.030, 0}, {0.500, 0.010, false}}, 32},
      {"disabled links do not count for the spread", {{0.030, 0}, {0.300, 0, true, false}}, 15},
      {"only a dead link with a sample keeps 20 ms", {{0.040, 0.002, false}}, 20},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh session, so a wait tuned by one row can't carry over into the rows
    // that expect 20 ms to be kept.
    SessionFixture f(r.links.size());
    for (size_t i = 0; i < r.links.size(); ++i) {
      f.links[i]->rtt.store(r.links[i].rtt);
      f.links[i]->jitter.store(r.links[i].jitter);
      f.links[i]->Enabled = r.links[i].enabled;
      if (!r.links[i].alive) f.links[i]->lastPong.store(0);
    }
    tuneReorderWait(*f.s);
    EXPECT_EQ(waitMillis(*f.s), r.wantMillis);
  }
}

TEST(LoopsPing, PingAllAndProbePingsCarryIndexStampAndFiller) {
  SessionFixture f(3);
  // Eight different bytes make the stamp's byte order visible: a ping is the link index followed
  // by 1 to 8, highest byte first, 9 bytes in all.
  f.s->clock.unixNanos = [] { return int64_t{0x0102030405060708}; };
  f.links[1]->Enabled = false;
  pingAll(*f.s);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = f.drain(i);
    if (i == 1) {
      EXPECT_TRUE(got.empty()) << "disabled links are not pinged";
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, kMsgPing);
    EXPECT_EQ(got[0].payload, (std::vector<uint8_t>{static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8}));
  }

  struct row {
    int size;
    size_t payload;
  };
  // The expected payload is the size plus 11, held between 9 and 2008: 189 gives 200 and 1460
  // gives 1471, while 3000 is cut to 2008 and -50 leaves just the index and stamp. Link 1 is still
  // disabled here, yet it gets probes, unlike with pingAll.
  for (const row& r : {row{1460, 1471}, row{3000, 2008}, row{0, 11}, row{-50, 9}, row{189, 200}}) {
    SCOPED_TRACE(r.size);
    sendProbePings(*f.s, r.size);
    for (size_t i = 0; i < 3; ++i) {
      auto got = f.drain(i);
      ASSERT_EQ(got.size(), 1u) << "probes go to every link with a socket";
      ASSERT_EQ(got[0].payload.size(), r.payload);
      EXPECT_EQ(got[0].payload[0], i);
      EXPECT_EQ(getU64(got[0].payload.data() + 1), 0x0102030405060708u);
      EXPECT_TRUE(std::all_of(got[0].payload.begin() + 9, got[0].payload.end(),
                              [](uint8_t b) { return b == 'Z'; }));
    }
  }
}

TEST(LoopsReport, NamesAnsweringAndSilentLinks) {
  {
    SessionFixture f(3);
    // 42.4 ms is logged as 42. The log numbers links from 1, so this is "link 1". The disabled
    // third link gets no line of its own but still counts in the total of "1 of 3".
    f.links[0]->rtt.store(0.0424);
    f.links[2]->Enabled = false;
    reportPaths(*f.s, 0s);
    EXPECT_EQ(f.logged(),
              (std::vector<std::string>{
                  "link 1 (10.0.0.1): registered by server, rtt 42 ms",
                  "link 2 (10.0.0.2): NO REPLY from the server - this adapter cannot reach the VPS "
                  "(Windows may be sending this link through the default adapter; re-pick the "
                  "adapter in Settings so its interface index is set)",
                  "aggregation is limited: 1 of 3 links never answered"}));
  }
  {
    SessionFixture f(1);
    reportPaths(*f.s, 0s);
    ASSERT_EQ(f.logged().size(), 1u);
    EXPECT_TRUE(f.logged()[0].starts_with("link 1 (10.0.0.1): NO REPLY"));
  }
  {
    SessionFixture f(2);
    f.s->close();
    reportPaths(*f.s, 10s);  // a closed session ends the wait and skips every link
    EXPECT_TRUE(f.logged().empty());
  }
}

// A socket whose receives follow a script, then block until closed.
class ScriptedSocket final : public DatagramSocket {
 public:
  enum step { kTimeout, kEmpty, kRefused };
  std::deque<step> script;

  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress*) override { return data.size(); }
  // Each call takes one step from the script and ignores the deadline. Once the script is empty,
  // calls block until close(); the predicate also covers a close that came before the wait.
  Result<size_t> receive(std::span<uint8_t>, UdpAddress*, SteadyTime) override {
    std::unique_lock lock(mu_);
    if (!script.empty()) {
      const step next = script.front();
      script.pop_front();
      if (script.empty()) drained_.notify_all();
      if (next == kEmpty) return size_t{0};
      return fail(next == kTimeout ? socketTimeoutError() : Error("connection refused"));
    }
    cv_.wait(lock, [this] { return closed_; });
    return fail(socketClosedError());
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool isClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  UdpAddress localAddress() const override { return {}; }
  // Returns once the last step has been taken, which may be before the reader has acted on it. The
  // caller must still wait for the effect, as the reader test does with the loss estimate.
  void waitDrained() {
    std::unique_lock lock(mu_);
    drained_.wait(lock, [this] { return script.empty(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drained_;
  bool closed_ = false;
};

TEST(LoopsReader, TimeoutsAreRetriedOtherErrorsRaiseLoss) {
  SessionFixture f(1);
  auto socket = std::make_shared<ScriptedSocket>();
  socket->script = {ScriptedSocket::kTimeout, ScriptedSocket::kTimeout, ScriptedSocket::kEmpty,
                    ScriptedSocket::kRefused};
  f.links[0]->setConn(socket);
  auto task = safeGo("path-reader", [&f] { readPathLoop(*f.s, 0, *f.links[0]); });
  socket->waitDrained();
  // The last scripted error raises the loss estimate once.
  ASSERT_TRUE(testing::waitUntil([&] { return f.links[0]->loss.load() > 0; }));
  // One error accounts for the whole 0.15, so the two timeouts and the empty datagram before it
  // added nothing.
  EXPECT_DOUBLE_EQ(f.links[0]->loss.load(), 0.15);
  EXPECT_EQ(f.s->rxDatagrams.load(), 0u) << "an empty datagram is skipped";
  f.s->close();
  ASSERT_TRUE(task.waitFor(2s)) << "close must end a blocked reader";
  EXPECT_DOUBLE_EQ(f.links[0]->loss.load(), 0.15) << "the error after close changes nothing";
}

TEST(LoopsReader, UnexpectedSourceIsLoggedOncePerAddress) {
  // The server answers from its address but another port.
  testing::LinkPair pair(7, {{10, 0, 0, 1}, 40000}, {{192, 0, 2, 1}, 47824});
  SessionFixture f(1);
  f.links[0]->setConn(pair.a);
  // The pair's far end uses port 47824, so the source differs from this address in the port alone.
  f.links[0]->remote = UdpAddress{{192, 0, 2, 1}, 47823};
  auto task = safeGo("path-reader", [&f] { readPathLoop(*f.s, 0, *f.links[0]); });
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> ping(9, static_cast<uint8_t>(i));
    auto sealed = f.server->seal(kMsgPing, ping);
    ASSERT_TRUE(pair.b->send(sealed, nullptr));
  }
  const SteadyTime limit = steadyNow() + 2s;
  while (f.links[0]->pktsDown.load() < 3 && steadyNow() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(f.links[0]->pktsDown.load(), 3u) << "the datagrams are processed anyway";
  EXPECT_EQ(f.logged(), std::vector<std::string>{"link Link 1: server replies from 192.0.2.1 (still accepted)"});
  f.s->close();
  ASSERT_TRUE(task.waitFor(2s));
  EXPECT_EQ(f.links[0]->altSrc, "192.0.2.1");  // the reader's own field, read after it ended
}

TEST(LoopsTasks, SessionLoopsRunAndEndOnClose) {
  SessionFixture f(2);
  // A server on link 0 that answers pings; link 1 stays silent.
  std::atomic<bool> stop{false};
  auto server = safeGo("test-server", [&] {
    std::vector<uint8_t> buffer(4096);
    while (!stop.load()) {
      auto n = f.pairs[0]->b->receive(buffer, nullptr, steadyNow() + 20ms);
      if (!n) continue;
      auto opened = f.server->open(std::span<const uint8_t>(buffer.data(), *n));
      if (!opened || opened->type != kMsgPing) continue;
      // The payload goes back unchanged, because the stamp in it is what the client needs to work
      // out the round-trip time.
      auto pong = f.server->seal(kMsgPong, opened->payload);
      (void)f.pairs[0]->b->send(pong, nullptr);
    }
  });
  std::vector<TaskHandle> tasks = startSessionLoops(f.s, kProbeLoopNames);
  ASSERT_EQ(tasks.size(), 4u);  // two readers, ping, housekeeping
  const SteadyTime limit = steadyNow() + 3s;
  while (f.links[0]->rtt.load() == 0 && steadyNow() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_GT(f.links[0]->rtt.load(), 0) << "the ping task's pings come back as pongs";
  // The same round of pings reaches link 1 too, possibly after link 0's pong.
  while (f.links[1]->pktsUp.load() == 0 && steadyNow() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_GE(f.links[1]->pktsUp.load(), 1u);
  EXPECT_EQ(f.links[1]->rtt.load(), 0);
  f.s->close();
  for (const TaskHandle& task : tasks) EXPECT_TRUE(task.waitFor(2s));
  // The server task uses `stop`, the fixture and its sockets by reference, so it must end before
  // they go out of scope. Its 20 ms receive deadline lets it notice the flag soon.
  stop.store(true);
  server.wait();
}

}  // namespace
}  // namespace korvane
