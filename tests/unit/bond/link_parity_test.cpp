#include "bond/link_parity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace korvane {
namespace {

const SteadyTime kT0 = SteadyTime{} + std::chrono::seconds(100);

// A packet whose bytes tell its number and length apart.
std::vector<uint8_t> packetOf(uint64_t sequence, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(sequence * 31 + i * 7 + 1);
  return p;
}

// A sender with parity on link 2 feeding a receiver, with the packets the
// test chooses lost on the way.
struct linkPair {
  linkParityEncoder enc;
  linkParityDecoder dec;
  std::vector<std::vector<uint8_t>> parities;

  linkPair() { enc.enable(2, kT0 + kLinkParityHold); }

  // A first packet and its parity: the receiver keeps the link's packets
  // from its first parity on.
  void startKeep() {
    send(0, 60, false);
    std::vector<uint8_t> parity;
    enc.flush(2, parity);
    dec.addParity(parity, kT0);
  }

  // Sends `sequence` on link 2; it arrives unless `lost`.
  void send(uint64_t sequence, size_t length, bool lost) {
    const std::vector<uint8_t> p = packetOf(sequence, length);
    std::vector<uint8_t> parity;
    if (enc.push(2, sequence, p, kT0, parity)) parities.push_back(parity);
    if (!lost) dec.noteData(2, sequence, p, kT0);
  }
};

TEST(LinkParityTest, RebuildsTheOneLostMemberOfAGroup) {
  // Each member lost in turn, the members of unlike lengths and spread over
  // the numbers as one link's share of a striped flow is.
  for (int lostAt = 0; lostAt < kLinkParityGroup; ++lostAt) {
    SCOPED_TRACE(lostAt);
    linkPair pair;
    pair.startKeep();
    for (int m = 0; m < kLinkParityGroup; ++m) {
      pair.send(1000 + 3 * m, 40 + 150 * m, m == lostAt);
    }
    ASSERT_EQ(pair.parities.size(), 1u);
    const auto rebuilt = pair.dec.addParity(pair.parities[0], kT0);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->sequence, 1000u + 3 * lostAt);
    EXPECT_EQ(rebuilt->payload, packetOf(1000 + 3 * lostAt, 40 + 150 * lostAt));
  }
}

TEST(LinkParityTest, RebuildsNothingWhenNoneOrSeveralAreMissing) {
  struct row {
    const char* name;
    std::vector<int> lost;
  };
  for (const row& c : {row{"none lost", {}}, row{"two lost", {1, 5}}}) {
    SCOPED_TRACE(c.name);
    linkPair pair;
    pair.startKeep();
    for (int m = 0; m < kLinkParityGroup; ++m) {
      pair.send(10 + m, 100, std::find(c.lost.begin(), c.lost.end(), m) != c.lost.end());
    }
    ASSERT_EQ(pair.parities.size(), 1u);
    EXPECT_FALSE(pair.dec.addParity(pair.parities[0], kT0));
  }
}

TEST(LinkParityTest, GroupsCloseAtTheSpanAndOnFlushAndStopWhenParityGoesOff) {
  linkPair pair;
  pair.startKeep();
  // A number beyond the span closes the group before it: the parity covers
  // the two before, and the far one opens the next group.
  pair.send(100, 60, true);
  pair.send(101, 60, false);
  pair.send(100 + kLinkParitySpan, 60, false);
  ASSERT_EQ(pair.parities.size(), 1u);
  auto rebuilt = pair.dec.addParity(pair.parities[0], kT0);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->sequence, 100u);
  // The tail of a burst: a flush sends the open group's parity.
  pair.send(100 + kLinkParitySpan + 1, 70, true);
  std::vector<uint8_t> tail;
  ASSERT_TRUE(pair.enc.flush(2, tail));
  rebuilt = pair.dec.addParity(tail, kT0);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->payload, packetOf(100 + kLinkParitySpan + 1, 70));
  EXPECT_FALSE(pair.enc.flush(2, tail));  // nothing open
  // Other links, and this one once its time is up, get no parity.
  std::vector<uint8_t> none;
  const std::vector<uint8_t> p = packetOf(500, 60);
  for (int i = 0; i < kLinkParityGroup; ++i) EXPECT_FALSE(pair.enc.push(1, 500 + i, p, kT0, none));
  for (int i = 0; i < kLinkParityGroup; ++i) {
    EXPECT_FALSE(pair.enc.push(2, 600 + i, p, kT0 + kLinkParityHold, none));
  }
  EXPECT_FALSE(pair.enc.flush(2, none));
}

TEST(LinkParityTest, RefusesMalformedParity) {
  linkPair pair;
  pair.startKeep();
  for (int m = 0; m < 3; ++m) pair.send(50 + m, 80 + m, m == 1);
  std::vector<uint8_t> good;
  ASSERT_TRUE(pair.enc.flush(2, good));
  struct row {
    const char* name;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> badLink = good;
  badLink[0] = kLinkParityLinks;
  std::vector<uint8_t> noFirst = good;
  noFirst[16] &= 0xFE;  // bit 0 of the members: the first number is no member
  std::vector<uint8_t> shortBytes = good;
  shortBytes.pop_back();
  std::vector<uint8_t> tooMany = good;
  for (int i = 9; i < 17; ++i) tooMany[i] = 0xFF;
  std::vector<uint8_t> wraps = good;
  for (int i = 1; i < 9; ++i) wraps[i] = 0xFF;
  for (const row& c : {row{"empty", {}}, row{"header only", std::vector<uint8_t>(good.begin(), good.begin() + 17)},
                       row{"link out of range", badLink}, row{"first not a member", noFirst},
                       row{"bytes shorter than the longest member", shortBytes},
                       row{"more members than a group", tooMany}, row{"numbers past the last", wraps}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pair.dec.addParity(c.payload, kT0));
  }
  const auto rebuilt = pair.dec.addParity(good, kT0);
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->payload, packetOf(51, 81));
}

}  // namespace
}  // namespace korvane
