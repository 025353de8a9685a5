// The relay's session table (slot replacement, the address map and expiry)
// and the link table of one session, driven directly with a clock the test
// sets; then the same rules as a client meets them through the server.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bond/channel.h"
#include "relay/relay_session.h"
#include "relay/session_table.h"
#include "relay_fixture.h"

namespace korvane::relaytest {
namespace {

using namespace std::chrono_literals;

const relayNow kT0{SteadyTime{} + std::chrono::hours(1), kStartUnix * 1'000'000'000};
const UdpAddress kA = addr("192.0.2.10:40001");
const UdpAddress kB = addr("198.51.100.20:40002");
const UdpAddress kC = addr("203.0.113.30:40003");

relayNow at(std::chrono::nanoseconds since) {
  relayNow t = kT0;
  t.steady += std::chrono::duration_cast<SteadyClock::duration>(since);
  t.unixNanos += since.count();
  return t;
}

std::shared_ptr<relaySession> newRelaySession(uint8_t slot, relayNow created = kT0) {
  static uint8_t keyFill = 1;
  std::array<uint8_t, 32> sendKey{}, recvKey{};
  sendKey.fill(keyFill++);
  recvKey.fill(keyFill++);
  return std::make_shared<relaySession>(slot, newChannel(sendKey, recvKey).value(), 0, 0, nullptr, created);
}

// An authenticated datagram of `s` from `from` at `t`, as intake records it.
void heardFrom(relaySession& s, const UdpAddress& from, relayNow t) {
  bool added = false;
  s.learnLink(from, 100, t.unixNanos, added);
}

std::vector<std::shared_ptr<relaySession>> candidatesOf(const sessionTable& table, const UdpAddress& from) {
  const sessionCandidates c = table.candidates(from);
  return {c.sessions.begin(), c.sessions.begin() + c.count};
}

using sessionList = std::vector<std::shared_ptr<relaySession>>;

TEST(SessionTableTest, HandshakeFromAnotherAddressTakesTheSlotOnlyOnceConfirmed) {
  sessionTable table(2, 32);
  auto serving = newRelaySession(6);
  EXPECT_EQ(table.installPending(serving, kA, kT0.steady), nullptr);
  EXPECT_EQ(table.confirm(serving, kA, kT0.steady), nullptr);
  ASSERT_EQ(table.current(6), serving);

  // The client starts again from another address: the new session waits, the
  // old one keeps serving, and both addresses try both, the serving one first.
  auto fresh = newRelaySession(6, at(5s));
  EXPECT_EQ(table.installPending(fresh, kB, at(5s).steady), nullptr);
  EXPECT_EQ(table.current(6), serving);
  EXPECT_EQ(table.pending(6), fresh);
  EXPECT_EQ(table.forSlot(6), serving);
  EXPECT_EQ(candidatesOf(table, kA), (sessionList{serving, fresh}));
  EXPECT_EQ(candidatesOf(table, kB), (sessionList{serving, fresh}));

  // Its first authenticated datagram takes the slot and hands the old one back.
  EXPECT_EQ(table.confirm(fresh, kB, at(6s).steady), serving);
  EXPECT_EQ(table.current(6), fresh);
  EXPECT_EQ(table.pending(6), nullptr);
  EXPECT_EQ(table.sessionCount(), 1u);

  // A datagram of the replaced session still on its way changes nothing.
  EXPECT_EQ(table.confirm(serving, kA, at(7s).steady), nullptr);
  EXPECT_EQ(table.current(6), fresh);
  EXPECT_EQ(candidatesOf(table, kA), sessionList{fresh});
  EXPECT_FALSE(table.remove(serving));
  EXPECT_EQ(table.all(), sessionList{fresh});
}

TEST(SessionTableTest, AddressTakenByAnotherSlotsHandshakeReturnsWithItsOwnersNextDatagram) {
  // One source address (a shared NAT mapping) hellos for slot 6 while slot 7
  // uses it as a link: the hello points it at slot 6, slot 7's next datagram
  // from it (found by trial) points it back.
  sessionTable table(2, 32);
  auto seven = newRelaySession(7);
  table.installPending(seven, kC, kT0.steady);
  table.confirm(seven, kC, kT0.steady);
  auto six = newRelaySession(6, at(1s));
  table.installPending(six, kC, at(1s).steady);
  EXPECT_EQ(candidatesOf(table, kC), sessionList{six});
  EXPECT_EQ(table.confirm(seven, kC, at(2s).steady), nullptr);
  EXPECT_EQ(candidatesOf(table, kC), sessionList{seven});
  EXPECT_EQ(table.pending(6), six) << "the other slot's handshake is not disturbed";
}

TEST(SessionTableTest, SecondHelloReplacesAnUnconfirmedSessionWhoseLateDatagramIsThenRefused) {
  for (const bool withServing : {false, true}) {
    SCOPED_TRACE(withServing ? "a session serves the slot" : "the slot is free");
    sessionTable table(2, 32);
    std::shared_ptr<relaySession> serving;
    if (withServing) {
      serving = newRelaySession(5);
      table.installPending(serving, kA, kT0.steady);
      table.confirm(serving, kA, kT0.steady);
    }
    auto first = newRelaySession(5, at(1s));
    EXPECT_EQ(table.installPending(first, kB, at(1s).steady), nullptr);
    auto second = newRelaySession(5, at(2s));
    EXPECT_EQ(table.installPending(second, kC, at(2s).steady), first) << "handed back to be ended";
    EXPECT_EQ(table.pending(5), second);
    EXPECT_EQ(table.current(5), serving);

    // The first one's datagram, sent before the client gave up on it.
    EXPECT_EQ(table.confirm(first, kB, at(3s).steady), nullptr);
    EXPECT_EQ(table.pending(5), second);
    EXPECT_EQ(table.current(5), serving);
    EXPECT_FALSE(table.remove(first));

    EXPECT_EQ(table.confirm(second, kC, at(4s).steady), serving);
    EXPECT_EQ(table.current(5), second);
    EXPECT_EQ(table.pending(5), nullptr);
  }
}

TEST(SessionTableTest, ConfirmAfterRemoveNeitherRestoresTheSessionNorMapsItsAddress) {
  for (const bool wasCurrent : {true, false}) {
    SCOPED_TRACE(wasCurrent ? "removed while current" : "removed while pending");
    sessionTable table(2, 32);
    auto s = newRelaySession(4);
    table.installPending(s, kA, kT0.steady);
    if (wasCurrent) table.confirm(s, kA, kT0.steady);
    const size_t addresses = table.addressCount();

    EXPECT_TRUE(table.remove(s));
    EXPECT_FALSE(table.remove(s));
    // Intake opened a datagram of it just before the removal, from a new address.
    EXPECT_EQ(table.confirm(s, kB, at(1s).steady), nullptr);
    EXPECT_EQ(table.forSlot(4), nullptr);
    EXPECT_EQ(table.sessionCount(), 0u);
    EXPECT_TRUE(candidatesOf(table, kB).empty());
    EXPECT_EQ(table.addressCount(), addresses);

    // The slot takes a new handshake as usual.
    auto next = newRelaySession(4, at(2s));
    EXPECT_EQ(table.installPending(next, kC, at(2s).steady), nullptr);
    EXPECT_EQ(table.confirm(next, kC, at(2s).steady), nullptr);
    EXPECT_EQ(table.current(4), next);
  }
}

TEST(SessionTableTest, AddressHintsLastThirtySecondsUnlessTheyAreLinks) {
  sessionTable table(2, 32);
  auto s = newRelaySession(3);
  table.installPending(s, kA, kT0.steady);  // the hello's address
  heardFrom(*s, kB, kT0);                   // its first datagram, from another address
  table.confirm(s, kB, kT0.steady);
  ASSERT_EQ(table.addressCount(), 2u);

  EXPECT_TRUE(table.expire(at(kAddressHintLife)).empty());
  EXPECT_EQ(table.addressCount(), 2u) << "30 s old: both kept";
  table.expire(at(kAddressHintLife + 1ns));
  EXPECT_TRUE(candidatesOf(table, kA).empty()) << "never a link: gone after 30 s";
  EXPECT_EQ(candidatesOf(table, kB), sessionList{s});

  // A link keeps its address however old the entry; the session has a link,
  // so it is not idle either.
  EXPECT_TRUE(table.expire(at(10min)).empty());
  EXPECT_EQ(candidatesOf(table, kB), sessionList{s});

  // Forgotten for silence, it goes at the next expiry, with its idle session.
  s->forgetSilentLinks(at(10min).unixNanos);
  EXPECT_EQ(table.expire(at(10min)), sessionList{s});
  EXPECT_EQ(table.addressCount(), 0u);
  EXPECT_EQ(table.sessionCount(), 0u);
}

TEST(SessionTableTest, AnAddressALinkOfOnlyThePendingSessionIsKept) {
  // The serving session lost the link at kB; the client's new session (not
  // confirmed yet) has just been heard from there.
  sessionTable table(2, 32);
  auto serving = newRelaySession(3);
  table.installPending(serving, kA, kT0.steady);
  heardFrom(*serving, kA, kT0);
  heardFrom(*serving, kB, kT0);
  table.confirm(serving, kB, kT0.steady);
  auto fresh = newRelaySession(3, at(20s));
  table.installPending(fresh, kC, at(20s).steady);
  heardFrom(*fresh, kB, at(20s));
  heardFrom(*serving, kA, at(40s));
  serving->forgetSilentLinks(at(40s).unixNanos, 10'000'000'000);  // kB, silent for 40 s

  EXPECT_TRUE(table.expire(at(40s)).empty());
  EXPECT_EQ(candidatesOf(table, kB), (sessionList{serving, fresh}));
  EXPECT_EQ(candidatesOf(table, kA), (sessionList{serving, fresh}));
  EXPECT_EQ(candidatesOf(table, kC), (sessionList{serving, fresh})) << "20 s old";
}

TEST(SessionTableTest, PendingSessionsLastThirtySecondsAndIdleOnesSixty) {
  struct row {
    const char* name;
    bool confirmed;
    std::optional<std::chrono::seconds> lastHeard;  // its one link's last datagram
    bool linkForgotten;
    std::chrono::nanoseconds expireAt;
    bool removed;
  };
  const row rows[] = {
      {"pending, 30 s old", false, {}, false, kPendingLife, false},
      {"pending, just over 30 s old", false, {}, false, kPendingLife + 1ns, true},
      {"pending with a link, just over 30 s old", false, 29s, false, kPendingLife + 1ns, true},
      {"never heard, just under 60 s old", true, {}, false, 60s - 1ns, false},
      {"never heard, 60 s old", true, {}, false, 60s, true},
      {"link forgotten, last heard just under 60 s ago", true, 10s, true, 70s - 1ns, false},
      {"link forgotten, last heard 60 s ago", true, 10s, true, 70s, true},
      {"a link silent for an hour but not forgotten", true, 0s, false, 1h, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    sessionTable table(2, 32);
    auto s = newRelaySession(9);
    table.installPending(s, kA, kT0.steady);
    if (r.lastHeard) heardFrom(*s, kA, at(*r.lastHeard));
    if (r.confirmed) table.confirm(s, kA, kT0.steady);
    if (r.linkForgotten) s->forgetSilentLinks(at(r.expireAt).unixNanos, 1);
    const auto removed = table.expire(at(r.expireAt));
    EXPECT_EQ(removed, r.removed ? sessionList{s} : sessionList{});
    EXPECT_EQ(table.forSlot(9), r.removed ? nullptr : s);
  }
}

TEST(RelaySessionLinksTest, FullTableGivesTheLongestSilentPlaceToANewAddress) {
  auto s = newRelaySession(2);
  std::vector<UdpAddress> addresses;
  for (int i = 0; i < kRelayMaxLinks; ++i) {
    addresses.push_back(addr(("192.0.2." + std::to_string(i + 1) + ":4000").c_str()));
    bool added = false;
    EXPECT_EQ(s->learnLink(addresses.back(), 100, at(std::chrono::seconds(i)).unixNanos, added), i);
    EXPECT_TRUE(added);
  }
  // Link 0 is heard again; link 1 is now the one silent the longest.
  bool added = true;
  EXPECT_EQ(s->learnLink(addresses[0], 50, at(10s).unixNanos, added), 0);
  EXPECT_FALSE(added);
  s->link(1).rtt.store(0.2);

  const UdpAddress moved = addr("198.51.100.7:5000");
  EXPECT_EQ(s->learnLink(moved, 70, at(11s).unixNanos, added), 1);
  EXPECT_TRUE(added);
  EXPECT_EQ(s->activeLinks(), kRelayMaxLinks);
  EXPECT_EQ(s->findLink(addresses[1]), -1);
  EXPECT_EQ(s->findLink(moved), 1);
  EXPECT_EQ(s->link(1).rtt.load(), 0.0) << "the estimates start afresh";
  EXPECT_EQ(s->link(1).pktsDown.load(), 2u) << "the counters run on, so rates never go backwards";
  EXPECT_EQ(s->link(1).bytesDown.load(), 170u);
}

TEST(RelaySessionLinksTest, ANewAddressIsTriedOnlyWhileTheSessionHasRoomForIt) {
  struct row {
    const char* name;
    int told;  // links the client said it has; 0 = not told
    int active;
    std::chrono::nanoseconds quietest;  // how long the quietest link has been silent
    bool ended;
    bool canTake;
  };
  const row rows[] = {
      {"room in the table", 0, kRelayMaxLinks - 1, 0s, false, true},
      {"table full, every link heard lately", 0, kRelayMaxLinks,
       std::chrono::nanoseconds(kLinkQuietNanos) - 1ns, false, false},
      {"table full, one link quiet", 0, kRelayMaxLinks, std::chrono::nanoseconds(kLinkQuietNanos), false,
       true},
      {"as many links as the client has", 2, 2, 0s, false, false},
      {"fewer links than the client has", 3, 2, 0s, false, true},
      {"the client claims more than the table holds", 20, kRelayMaxLinks, 0s, false, false},
      {"ended", 0, 1, 0s, true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto s = newRelaySession(2);
    if (r.told > 0) s->setClientConfig(1280, r.told);
    const relayNow now = at(1min);
    for (int i = 0; i < r.active; ++i) {
      bool added = false;
      const int64_t heard = i == 0 ? now.unixNanos - r.quietest.count() : now.unixNanos;
      s->learnLink(addr(("192.0.2." + std::to_string(i + 1) + ":4000").c_str()), 100, heard, added);
    }
    if (r.ended) s->end();
    EXPECT_EQ(s->canTakeLink(now.unixNanos), r.canTake);
  }
}

// The same rules through the server, as a client meets them.
using RelayTableTest = RelayFixture;

TEST_F(RelayTableTest, SecondHelloEndsTheUnconfirmedSessionAndItsDatagramsAreRefused) {
  auto first = handshakeFrom(kA, 5);
  ASSERT_TRUE(first);
  auto firstSession = server->sessions().pending(5);
  ASSERT_NE(firstSession, nullptr);
  auto second = handshakeFrom(kB, 5);
  ASSERT_TRUE(second);
  EXPECT_TRUE(firstSession->ended());
  auto secondSession = server->sessions().pending(5);
  ASSERT_NE(secondSession, nullptr);
  EXPECT_NE(secondSession, firstSession);

  const uint64_t rejected = server->counters().rejected.load();
  sendFrom(*first, kA, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_TRUE(ofType(receive(*first), kMsgPong).empty());
  EXPECT_EQ(server->counters().rejected.load(), rejected + 1);
  EXPECT_EQ(server->sessions().current(5), nullptr);
  EXPECT_FALSE(firstSession->confirmed());

  sendFrom(*second, kB, kMsgPing, pingPayload(0, now.unixNanos));
  EXPECT_EQ(ofType(receive(*second), kMsgPong).size(), 1u);
  EXPECT_EQ(server->sessions().current(5), secondSession);
  EXPECT_EQ(server->sessions().sessionCount(), 1u);
}

TEST_F(RelayTableTest, RemovedSessionIsNotRevivedByItsLaterDatagrams) {
  for (const UdpAddress& from : {kA, kC}) {
    SCOPED_TRACE(from == kA ? "from its own link" : "from a new address");
    build(relayServerSettings{});
    auto c = handshakeFrom(kA, 2);
    ASSERT_TRUE(c);
    sendFrom(*c, kA, kMsgPing, pingPayload(0, now.unixNanos));
    auto session = server->sessions().current(2);
    ASSERT_NE(session, nullptr);
    sendFrom(*c, kA, kMsgPreflightEnd, pingPayload(0, now.unixNanos));
    ASSERT_TRUE(session->ended());
    receive(*c);

    const uint64_t rejected = server->counters().rejected.load();
    sendFrom(*c, from, kMsgPing, pingPayload(0, now.unixNanos));
    EXPECT_TRUE(receive(*c).empty());
    EXPECT_EQ(server->counters().rejected.load(), rejected + 1);
    EXPECT_EQ(server->sessions().forSlot(2), nullptr);
    EXPECT_EQ(session->findLink(kC), -1);
  }
}

}  // namespace
}  // namespace korvane::relaytest
