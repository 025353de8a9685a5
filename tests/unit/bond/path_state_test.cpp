/*
 * Drives pathState over the in-memory sockets of a LinkPair, then checks parseIPv4 against a table
 * of texts. A socket case hands one end of a pair to setConn, acts through the pathState, and
 * reads the outcome from the pair: which destination the last send named, whether the socket is
 * closed, how many receivers are blocked. Liveness takes the current time as an argument, so its
 * cases use a fixed clock, while receive deadlines are real steady-clock times.
 */
#include "bond/path_state.h"

#include <array>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/task.h"
#include "testing/link_pair.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::LinkPair;

// alive() and lastPong count in nanoseconds, so this is one second.
constexpr int64_t kSecond = 1'000'000'000;

TEST(PathStateTest, Alive) {
  LinkPair pair;
  // 1.8e18 ns fits in int64_t with room to spare, so the rows can add or subtract seconds without
  // overflow. It is also far from 0, which makes a lastPong of 0 much older than the 15 s limit.
  const int64_t now = 1'800'000'000 * kSecond;
  struct Case {
    const char* name;
    bool socket;
    bool started;
    int64_t lastPong;
    bool alive;
  };
  const Case cases[] = {
      {"fresh", true, true, now - 1, true},
      {"just under 15 s", true, true, now - 15 * kSecond + 1, true},
      {"exactly 15 s", true, true, now - 15 * kSecond, false},
      {"never heard", true, true, 0, false},
      {"not started", true, false, now, false},
      {"no socket", false, true, now, false},
      {"pong stamped ahead of our clock", true, true, now + kSecond, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pathState link;
    if (c.socket) link.setConn(pair.a);
    link.started = c.started;
    link.lastPong = c.lastPong;
    EXPECT_EQ(link.alive(now), c.alive);
  }

  // Closing takes the socket away, and with it liveness.
  pathState link;
  link.setConn(pair.a);
  link.started = true;
  link.lastPong = now;
  ASSERT_TRUE(link.alive(now));
  EXPECT_TRUE(link.closeConn());
  EXPECT_FALSE(link.alive(now));
  EXPECT_TRUE(pair.a->isClosed());
  // The first close returned true because it had a socket to close; with none left the call
  // returns false and does nothing harmful.
  EXPECT_FALSE(link.closeConn());
}

// Views the characters without copying them, so the text must outlive the span; the string
// literals used here do. The terminator is not counted: "down" gives 4 bytes.
std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(PathStateTest, ConnectedAndUnconnectedDatagrams) {
  LinkPair pair;
  std::array<uint8_t, 64> buffer{};

  // Unconnected (bond mode): sends go to `remote`, receives report the sender.
  pathState unconnected;
  unconnected.setConn(pair.a);
  unconnected.remote = UdpAddress{{192, 0, 2, 1}, 47823};
  ASSERT_TRUE(unconnected.sendDatagram(bytes("up")).has_value());
  EXPECT_EQ(pair.a->lastSendTo(), unconnected.remote);
  ASSERT_TRUE(pair.b->send(bytes("down"), nullptr).has_value());
  auto got = unconnected.recvDatagram(buffer, steadyNow() + 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, 4u);
  EXPECT_EQ(got->from, pair.b->localAddress());

  // Connected (probe, loop, preflight): no destination, no sender reported.
  pathState connected;
  // The same socket as above, so the unset `remote` alone makes this path behave as connected.
  connected.setConn(pair.a);
  ASSERT_TRUE(connected.sendDatagram(bytes("up")).has_value());
  EXPECT_EQ(pair.a->lastSendTo(), std::nullopt);
  ASSERT_TRUE(pair.b->send(bytes("down"), nullptr).has_value());
  got = connected.recvDatagram(buffer, steadyNow() + 1s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->from, std::nullopt);

  // A deadline that passes gives the socket's timeout.
  auto timedOut = connected.recvDatagram(buffer, steadyNow() + 10ms);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(timedOut.error().is(socketTimeoutError()));

  // Without a socket both give the closed-connection error.
  pathState none;
  EXPECT_TRUE(none.sendDatagram(bytes("x")).error().is(socketClosedError()));
  EXPECT_TRUE(none.recvDatagram(buffer).error().is(socketClosedError()));
}

// close from another thread wakes a reader blocked without a deadline, and the
// reader's own reference keeps the socket valid until it returns.
TEST(PathStateTest, CloseWakesABlockedReader) {
  LinkPair pair;
  auto link = std::make_shared<pathState>();
  link->setConn(pair.a);
  // Written by the reader task and read here only after waitFor has seen that task end, so it
  // needs no lock.
  std::optional<Error> readerError;
  auto reader = safeGo("reader-test", [&] {
    std::array<uint8_t, 64> buffer{};
    auto got = link->recvDatagram(buffer);
    if (!got) readerError = got.error();
  });
  // Closed only once the reader is blocked, so the wake-up path runs.
  ASSERT_TRUE(testing::waitUntil([&] { return pair.a->blockedReceivers() == 1; }));
  EXPECT_FALSE(reader.finished());
  pair = LinkPair(2);  // drop the test's own references to the old sockets
  link->closeConn();
  ASSERT_TRUE(reader.waitFor(2s));
  ASSERT_TRUE(readerError.has_value());
  EXPECT_TRUE(readerError->is(socketClosedError()));
}

// Three outcomes are kept apart: four bytes for a usable address, nullopt for valid IPv6 that maps
// no IPv4 address, and four zero bytes for text that is no address at all.
TEST(ParseIPv4Test, TakesDottedQuadsAndMappedAddressesRefusesOtherIPv6AndZeroesWhatIsNotAnAddress) {
  using Bytes = std::optional<std::array<uint8_t, 4>>;
  const Bytes zero = std::array<uint8_t, 4>{};
  struct Case {
    const char* text;
    Bytes want;
  };
  // In the hexadecimal mapped form the last two groups carry the address: 0a4d is 10 and 77, 0003
  // is 0 and 3. An octet with a leading zero such as 07 is refused, and so is "::" beside eight
  // written groups, where it has nothing left to stand for.
  const Case cases[] = {
      {"10.77.0.7", std::array<uint8_t, 4>{10, 77, 0, 7}},
      {"255.255.255.255", std::array<uint8_t, 4>{255, 255, 255, 255}},
      {"::ffff:10.77.0.2", std::array<uint8_t, 4>{10, 77, 0, 2}},
      {"::FFFF:0a4d:0003", std::array<uint8_t, 4>{10, 77, 0, 3}},
      {"0:0:0:0:0:ffff:1.2.3.4", std::array<uint8_t, 4>{1, 2, 3, 4}},
      {"::1", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"::", std::nullopt},
      {"fe80::1:2:3:4:5", std::nullopt},
      {"", zero},
      {"10.77.0", zero},
      {"10.77.0.256", zero},
      {"10.77.0.07", zero},
      {" 10.77.0.7", zero},
      {"host.example", zero},
      {"1::2::3", zero},
      {"1:2:3:4:5:6:7:8:9", zero},
      {"1:2:3:4:5:6:7::8", zero},
      {"12345::1", zero},
      {"::ffff:1.2.3", zero},
      {":1", zero},
      {"1:", zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseIPv4(c.text), c.want);
  }
}

}  // namespace
}  // namespace korvane
