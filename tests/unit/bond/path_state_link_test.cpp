// The in-memory link the handshake and session tests run over: its
// impairments must be what they claim and repeatable by seed.
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "common/byte_order.h"
#include "common/task.h"
#include "testing/link_pair.h"
#include "testing/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::LinkImpairment;
using testing::LinkPair;

struct Trace {
  std::vector<uint32_t> order;  // the numbers received, in order
  uint64_t corruptedSeen = 0;   // datagrams whose check byte no longer matched
  testing::LinkCounters counters;
};

// Sends n numbered datagrams a -> b and drains b.
Trace run(uint64_t seed, LinkImpairment impairment, int n = 2000) {
  LinkPair pair(seed);
  pair.impair(LinkPair::kAtoB, impairment);
  for (int i = 0; i < n; ++i) {
    std::array<uint8_t, 5> d{};
    putU32(d.data(), static_cast<uint32_t>(i));
    d[4] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_TRUE(pair.a->send(d, nullptr).has_value());
  }
  Trace trace;
  std::array<uint8_t, 16> buffer{};
  while (true) {
    // The deadline outlasts the reorder hold so a last held datagram comes out.
    auto got = pair.b->receive(buffer, nullptr, steadyNow() + 5 * impairment.reorderHold + 20ms);
    if (!got) break;
    uint32_t i = getU32(buffer.data());
    if (*got != 5 || buffer[4] != static_cast<uint8_t>(i * 31 + 7)) {
      ++trace.corruptedSeen;
      continue;
    }
    trace.order.push_back(i);
  }
  trace.counters = pair.b->inbound();
  return trace;
}

TEST(LinkPairTest, ImpairmentsAreRealAndRepeatable) {
  LinkImpairment impairment{.loss = 0.1, .duplicate = 0.05, .reorder = 0.05, .corrupt = 0.02};
  Trace first = run(42, impairment);
  Trace again = run(42, impairment);
  Trace other = run(43, impairment);
  EXPECT_EQ(first.order, again.order);
  EXPECT_NE(first.order, other.order);

  const auto& c = first.counters;
  EXPECT_EQ(c.sent, 2000u);
  EXPECT_GT(c.lost, 120u);
  EXPECT_LT(c.lost, 280u);
  EXPECT_GT(c.duplicated, 40u);
  EXPECT_GT(c.reordered, 40u);
  EXPECT_GT(c.corrupted, 10u);
  // A corrupted datagram may still pass the check byte when the flipped bit is
  // in the number, so at least most of them show.
  EXPECT_LE(first.corruptedSeen, c.corrupted);
  EXPECT_EQ(c.received, first.order.size() + first.corruptedSeen);
  EXPECT_EQ(c.received, c.sent - c.lost + c.duplicated);

  size_t outOfOrder = 0;
  for (size_t i = 1; i < first.order.size(); ++i) outOfOrder += first.order[i] < first.order[i - 1];
  EXPECT_GT(outOfOrder, 20u);
}

TEST(LinkPairTest, CleanLinkKeepsOrder) {
  Trace trace = run(1, {});
  ASSERT_EQ(trace.order.size(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(trace.order[i], i);
}

TEST(LinkPairTest, CloseWakesReceiversAndStopsTraffic) {
  LinkPair pair;
  std::optional<Error> error;
  auto reader = safeGo("link-reader-test", [&] {
    std::array<uint8_t, 8> buffer{};
    auto got = pair.b->receive(buffer, nullptr, SteadyTime::max());
    if (!got) error = got.error();
  });
  // Closed only once the reader is blocked, so the wake-up path runs.
  ASSERT_TRUE(testing::waitUntil([&] { return pair.b->blockedReceivers() == 1; }));
  pair.b->close();
  ASSERT_TRUE(reader.waitFor(2s));
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->is(socketClosedError()));

  std::array<uint8_t, 3> data{1, 2, 3};
  // To a closed peer: accepted and silently gone, as UDP does.
  EXPECT_TRUE(pair.a->send(data, nullptr).has_value());
  // On a closed endpoint: an error.
  EXPECT_TRUE(pair.b->send(data, nullptr).error().is(socketClosedError()));
}

}  // namespace
}  // namespace korvane
