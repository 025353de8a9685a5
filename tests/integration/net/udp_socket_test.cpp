#include "net/udp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/signal.h"
#include "common/task.h"
#include "netns_runner.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

const UdpAddress kLoopbackAny{{127, 0, 0, 1}, 0};

std::unique_ptr<UdpSocket> openLoopback(std::optional<UdpAddress> remote = std::nullopt) {
  UdpSocketOptions options;
  options.local = kLoopbackAny;
  options.remote = remote;
  auto socket = openUdpSocket(options);
  EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().text());
  return socket ? std::move(*socket) : nullptr;
}

TEST(UdpSocket, LoopbackExchangeBothWaysWithSenderAddress) {
  auto server = openLoopback();
  ASSERT_TRUE(server);
  UdpAddress serverAddress = server->localAddress();
  EXPECT_EQ(serverAddress.ip, kLoopbackAny.ip);
  EXPECT_NE(serverAddress.port, 0);

  auto client = openLoopback(serverAddress);
  ASSERT_TRUE(client);
  const std::vector<uint8_t> hello = {1, 2, 3, 4, 5};
  auto sent = client->send(hello, nullptr);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, hello.size());

  std::vector<uint8_t> buffer(2048);
  UdpAddress from;
  auto got = server->receive(buffer, &from, steadyNow() + 2s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *got), hello);
  EXPECT_EQ(from, client->localAddress());

  // The unconnected side answers to the address it saw.
  const std::vector<uint8_t> reply = {9, 8};
  ASSERT_TRUE(server->send(reply, &from));
  got = client->receive(buffer, nullptr, steadyNow() + 2s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + *got), reply);
}

// Many datagrams waiting at once are read in batches; each still comes out
// once, whole, in its sender's order and with its sender's address, across
// the batches' edges and to readers that share the socket.
TEST(UdpSocket, QueuedDatagramsComeOutOnceInOrderWithTheirSources) {
  for (const int readers : {1, 2}) {
    SCOPED_TRACE(std::to_string(readers) + " reader(s)");
    auto server = openLoopback();
    ASSERT_TRUE(server);
    auto a = openLoopback(server->localAddress());
    auto b = openLoopback(server->localAddress());
    ASSERT_TRUE(a && b);
    constexpr int kEach = 80;  // five batches in all, sent before anyone reads
    for (int i = 0; i < kEach; ++i) {
      for (auto* sender : {a.get(), b.get()}) {
        std::vector<uint8_t> d(20 + i % 40, static_cast<uint8_t>(i));
        d[0] = sender == a.get() ? 'a' : 'b';
        d[1] = static_cast<uint8_t>(i);
        ASSERT_TRUE(sender->send(d, nullptr));
      }
    }
    std::mutex mu;
    std::vector<std::pair<UdpAddress, std::vector<uint8_t>>> got;  // guarded by mu
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&] {
        std::vector<uint8_t> buffer(2048);
        while (true) {
          UdpAddress from;
          auto n = server->receive(buffer, &from, steadyNow() + 300ms);
          if (!n) return;
          std::lock_guard lock(mu);
          got.emplace_back(from, std::vector<uint8_t>(buffer.begin(), buffer.begin() + *n));
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(got.size(), 2u * kEach);
    std::array<int, 2> counts{};
    std::array<std::vector<bool>, 2> seen{std::vector<bool>(kEach), std::vector<bool>(kEach)};
    for (const auto& [from, d] : got) {
      ASSERT_GE(d.size(), 20u);
      const size_t sender = d[0] == 'a' ? 0 : 1;
      EXPECT_EQ(from, sender == 0 ? a->localAddress() : b->localAddress());
      const int i = d[1];
      ASSERT_LT(i, kEach);
      EXPECT_EQ(d.size(), static_cast<size_t>(20 + i % 40)) << "datagram " << i << " not whole";
      EXPECT_FALSE(seen[sender][static_cast<size_t>(i)]) << "datagram " << i << " came twice";
      seen[sender][static_cast<size_t>(i)] = true;
      // One reader sees each sender's datagrams in order; two may interleave
      // what they hand on, but every datagram comes exactly once.
      if (readers == 1) {
        EXPECT_EQ(i, counts[sender]);
      }
      ++counts[sender];
    }
    EXPECT_EQ(counts, (std::array<int, 2>{kEach, kEach}));
  }
}

TEST(UdpSocket, SegmentedSendArrivesAsSeparateDatagrams) {
  auto server = openLoopback();
  ASSERT_TRUE(server);
  auto client = openLoopback(server->localAddress());
  ASSERT_TRUE(client);
  // Three datagrams of 1200 bytes and a shorter last one, in one call.
  std::vector<uint8_t> data(3 * 1200 + 500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i / 1200 + 1);
  auto expectFour = [&](UdpSocket& receiver, UdpAddress* from) {
    std::vector<uint8_t> buffer(2048);
    for (size_t i = 0; i < 4; ++i) {
      auto got = receiver.receive(buffer, from, steadyNow() + 2s);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, i < 3 ? 1200u : 500u);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + static_cast<long>(*got),
                              [&](uint8_t b) { return b == i + 1; }));
    }
  };
  auto sent = client->sendSegments(data, 1200, nullptr);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, data.size());
  expectFour(*server, nullptr);

  // From a socket bound to every address, with the source address chosen.
  UdpSocketOptions options;
  options.local = UdpAddress{{0, 0, 0, 0}, 0};
  auto any = openUdpSocket(options);
  ASSERT_TRUE(any) << any.error().text();
  sent = (*any)->sendSegmentsFrom(data, 1200, server->localAddress(), {127, 0, 0, 1});
  ASSERT_TRUE(sent) << sent.error().text();
  UdpAddress from;
  expectFour(*server, &from);
  EXPECT_EQ(from.ip, (std::array<uint8_t, 4>{127, 0, 0, 1}));
}

TEST(UdpSocket, LongerDatagramIsTruncatedToTheBuffer) {
  auto server = openLoopback();
  ASSERT_TRUE(server);
  auto client = openLoopback(server->localAddress());
  ASSERT_TRUE(client);
  std::vector<uint8_t> big(1400);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(client->send(big, nullptr));
  std::vector<uint8_t> small(100);
  auto got = server->receive(small, nullptr, steadyNow() + 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, small.size());
  EXPECT_TRUE(std::equal(small.begin(), small.end(), big.begin()));
  // The rest of that datagram is gone; the next receive waits for a new one.
  auto next = server->receive(small, nullptr, steadyNow() + 50ms);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(socketTimeoutError()));
}

TEST(UdpSocket, ReceiveDeadlineExpires) {
  auto socket = openLoopback();
  ASSERT_TRUE(socket);
  std::vector<uint8_t> buffer(64);
  for (auto wait : {0ms, 80ms}) {
    SCOPED_TRACE(wait.count());
    auto start = steadyNow();
    auto got = socket->receive(buffer, nullptr, start + wait);
    auto took = steadyNow() - start;
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(socketTimeoutError()));
    EXPECT_EQ(got.error().text(), "i/o timeout");
    EXPECT_GE(took, wait);
  }
}

TEST(UdpSocket, CloseWakesEveryBlockedReceiverAndLaterCallsFail) {
  auto socket = openLoopback();
  ASSERT_TRUE(socket);
  constexpr int kReceivers = 3;
  std::atomic<int> closedResults{0};
  std::array<std::atomic<pid_t>, kReceivers> readers{};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kReceivers; ++i) {
    tasks.push_back(safeGo("test-receiver", [&, i] {
      std::array<uint8_t, 64> buffer{};
      readers[i] = ::gettid();
      auto got = socket->receive(buffer, nullptr, SteadyTime::max());
      if (!got && got.error().is(socketClosedError())) closedResults.fetch_add(1);
    }));
  }
  // Closed only once every receiver is asleep in its wait, so the wake-up
  // path runs; without it they would wait for ever.
  for (auto& reader : readers) {
    ASSERT_TRUE(testing::waitUntil([&] { return reader.load() != 0 && testing::threadIsAsleep(reader.load()); }));
  }
  socket->close();
  for (auto& task : tasks) ASSERT_TRUE(task.waitFor(testing::kPatience));
  EXPECT_EQ(closedResults.load(), kReceivers);

  EXPECT_TRUE(socket->isClosed());
  socket->close();  // idempotent
  std::array<uint8_t, 4> data{};
  UdpAddress to{{127, 0, 0, 1}, 9};
  auto sent = socket->send(data, &to);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "use of closed network connection");
  auto got = socket->receive(data, nullptr, steadyNow() + 1s);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(socketClosedError()));
}

TEST(UdpSocket, CloseRacingBusySendersAndReceivers) {
  // Many calls in flight while close lands: every call ends, none fails with
  // anything but the closed error once closed (run under TSan and ASan).
  for (int round = 0; round < 20; ++round) {
    auto server = openLoopback();
    ASSERT_TRUE(server);
    auto client = openLoopback(server->localAddress());
    ASSERT_TRUE(client);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    auto sender = safeGo("test-sender", [&] {
      std::array<uint8_t, 200> data{};
      while (!stop.load()) {
        auto sent = client->send(data, nullptr);
        if (!sent && !sent.error().is(socketClosedError())) unexpected.fetch_add(1);
        if (!sent) return;
      }
    });
    auto receiver = safeGo("test-receiver", [&] {
      std::array<uint8_t, 2048> buffer{};
      while (true) {
        auto got = server->receive(buffer, nullptr, steadyNow() + 2s);
        if (!got) {
          if (!got.error().is(socketClosedError())) unexpected.fetch_add(1);
          return;
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
    // The sender's socket closes first: were the server's closed while the
    // sender still ran, the kernel could answer its next datagram with "port
    // unreachable" and fail that send with connection refused, which is the
    // network speaking, not the race under test.
    client->close();
    server->close();
    ASSERT_TRUE(receiver.waitFor(5s));
    stop.store(true);
    ASSERT_TRUE(sender.waitFor(5s));
    EXPECT_EQ(unexpected.load(), 0);
  }
}

// A link slower than its sender: the datagrams queued on it hold the socket's
// send buffer, which fills. A send then drops its datagram and says so at once
// instead of waiting for room (the handshake's timed attempt and the relay's
// sends to other clients must never be held up by one slow link).
TEST(UdpSocketNetns, FullSendBufferDropsInsteadOfWaiting) {
  if (!testing::insideNetns()) {
    return testing::runInNetns({"tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 1000000"});
  }
  auto receiver = openLoopback();  // never read: its own buffer fills and drops too
  ASSERT_TRUE(receiver);
  UdpSocketOptions options;
  options.local = kLoopbackAny;
  options.remote = receiver->localAddress();
  options.bufferBytes = 4096;
  auto socket = openUdpSocket(options);
  ASSERT_TRUE(socket.has_value()) << socket.error().text();
  std::shared_ptr<UdpSocket> sender = std::move(*socket);

  std::atomic<int> sent{0}, full{0}, other{0};
  Signal finished;
  TaskHandle task = safeGo("udp-send-full", [&] {
    const std::vector<uint8_t> datagram(1000, 7);
    for (int i = 0; i < 200; ++i) {
      auto result = sender->send(datagram, nullptr);
      if (result) {
        sent.fetch_add(1);
      } else if (result.error().is(socketBufferFullError())) {
        full.fetch_add(1);
      } else {
        other.fetch_add(1);
      }
    }
    finished.close();
  });
  const bool done = finished.waitFor(30s);
  if (!done) sender->close();  // wakes a send that waits, so the test ends
  task.wait();
  ASSERT_TRUE(done) << "a send waited for room in the send buffer";
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(full.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

TEST(UdpSocket, OpenErrorsNameTheStep) {
  auto first = openLoopback();
  ASSERT_TRUE(first);
  UdpSocketOptions taken;
  taken.local = first->localAddress();
  auto second = openUdpSocket(taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "listen udp " + taken.local.toString() + ": Address already in use");

  UdpSocketOptions foreign;
  foreign.local = UdpAddress{{192, 0, 2, 1}, 0};  // not an address of this host
  auto third = openUdpSocket(foreign);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "listen udp 192.0.2.1:0: Cannot assign requested address");
}

TEST(UdpSocket, PinningRefusalsAndLoopbackPin) {
  auto socket = openLoopback();
  ASSERT_TRUE(socket);
  struct Case {
    DatagramSocket* socket;
    int ifIndex;
    const char* want;
  } cases[] = {
      {nullptr, 3, "no socket"},
      {socket.get(), 0, "adapter has no interface index (re-pick it in Settings)"},
      {socket.get(), -2, "adapter has no interface index (re-pick it in Settings)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto pinned = pinLinkSocket(c.socket, c.ifIndex, "127.0.0.1");
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error().text(), c.want);
  }
  auto rawRefused = pinLinkFD(0, 0);
  ASSERT_FALSE(rawRefused);
  EXPECT_EQ(rawRefused.error().text(), "adapter has no interface index");

  // Loopback has index 1 everywhere; pinning to it keeps loopback traffic working.
  ASSERT_TRUE(pinLinkSocket(socket.get(), 1, "127.0.0.1"));
  socket->close();
  auto closed = pinLinkSocket(socket.get(), 1, "");
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(socketClosedError()));
}

TEST(ResolveIPv4, LiteralsNamesAndErrors) {
  auto literal = resolveIPv4("10.1.2.3");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  auto local = resolveIPv4("localhost");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_EQ((*local)[0], 127);

  struct Case {
    const char* text;
    std::optional<UdpAddress> want;
    const char* error;
  } cases[] = {
      {"203.0.113.9:47823", UdpAddress{{203, 0, 113, 9}, 47823}, nullptr},
      {"[127.0.0.1]:0", UdpAddress{{127, 0, 0, 1}, 0}, nullptr},
      {":5000", UdpAddress{{0, 0, 0, 0}, 5000}, nullptr},
      {"203.0.113.9", std::nullopt, "address 203.0.113.9: missing port in address"},
      {"203.0.113.9:70000", std::nullopt, "address 203.0.113.9:70000: invalid port"},
      {"203.0.113.9:x", std::nullopt, "address 203.0.113.9:x: invalid port"},
      {"no-such-host.invalid:1", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = resolveUdpAddress(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      if (c.error != nullptr) {
        EXPECT_EQ(got.error().text(), c.error);
      } else {
        EXPECT_TRUE(got.error().text().starts_with("lookup no-such-host.invalid: ")) << got.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace korvane
