// FEC and reordering together on the client's receiving side: the arrival
// orders of testing/ordered_recovery_cases.h, fed to a session as the relay
// would send them, under a clock the test moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bond/rate_probe.h"
#include "bond/session.h"
#include "session_fixture.h"
#include "testing/ordered_recovery_cases.h"

namespace korvane {
namespace {

using sessiontest::dataPayload;
using sessiontest::ipPacket;
using sessiontest::SessionFixture;
using testing::recoveryStep;

constexpr uint8_t kTcp = 6;

TEST(SessionOrderedRecovery, ParityAndReorderingTogetherDeliverEachNumberOnceAndInOrderButLateOnes) {
  // Packets of different sizes, so a rebuild that mixed up lengths shows.
  std::vector<std::vector<uint8_t>> packets;
  // Packet s has 40 + 9s bytes and ends in the tag 0xD0 + s, so no two packets are equal and a
  // delivered one can be traced back to its number by content alone.
  for (uint64_t s = 0; s < testing::kRecoveryPackets; ++s) {
    packets.push_back(ipPacket(kTcp, 40 + 9 * s, {10, 77, 0, 2}, static_cast<uint8_t>(0xD0 + s)));
  }
  fecEncoder encoder(testing::kRecoveryK, testing::kRecoveryP);
  std::vector<uint8_t> parity;
  // Only the first kRecoveryK packets go into the encoder, so the block closes once. The shard
  // kept here covers the block that starts at number 0, and every row below reuses it.
  for (uint64_t s = 0; s < static_cast<uint64_t>(testing::kRecoveryK); ++s) {
    for (auto& shard : encoder.push(s, packets[s])) parity = std::move(shard);
  }
  ASSERT_FALSE(parity.empty());

  for (const testing::recoveryCase& row : testing::recoveryCases()) {
    SCOPED_TRACE(row.name);
    SessionFixture f(2, testing::kRecoveryK, testing::kRecoveryP);
    SteadyTime now = SteadyTime{} + std::chrono::hours(1);
    // The clock reads `now` by reference, so a waitOut step that moves the variable moves the
    // session's time as well. No real time has to pass.
    f.s->clock.steady = [&now] { return now; };
    for (uint8_t link = 0; link < 2; ++link) {
      // Both probes carry the same stamp and arrive at the same instant, so neither link looks
      // slower than the other.
      f.receive(link, kMsgRateProbe, encodeRateProbe(rateProbe{.index = link, .sentAt = 1, .sentBelow = 0}));
    }

    for (const recoveryStep& step : row.steps) {
      const size_t link = static_cast<size_t>(step.link);
      switch (step.what) {
        case recoveryStep::data: {
          auto payload = dataPayload(kClassOrdered, step.sequence, packets[step.sequence]);
          payload[1] = static_cast<uint8_t>(step.link);  // the relay's link it was sent on
          f.receive(link, kMsgData, payload);
          break;
        }
        case recoveryStep::parity:
          f.receive(link, kMsgParity, parity);
          break;
        case recoveryStep::waitOut:
          // One millisecond past the longest wait, so a hole still open has run out of time when
          // the tick is made by hand.
          now += kReorderMaxWait + std::chrono::milliseconds(1);
          f.s->reorder.tick(now);
          break;
      }
    }

    std::vector<uint64_t> order;
    for (const auto& got : f.deliveredPackets()) {
      // The position in `packets` is the sequence number, which turns the deliveries into a list
      // of numbers to compare with the row.
      const auto it = std::find(packets.begin(), packets.end(), got);
      ASSERT_NE(it, packets.end()) << "a delivered packet is not one that was sent";
      order.push_back(static_cast<uint64_t>(it - packets.begin()));
    }
    EXPECT_EQ(order, row.delivered);
    const reorderStats stats = f.s->reorder.stats();
    EXPECT_EQ(stats.skipped, row.skipped);
    EXPECT_EQ(stats.late, row.late);
    EXPECT_EQ(stats.held, 0u);
    EXPECT_EQ(f.s->fecRecover.load(), row.rebuilt);
  }
}

}  // namespace
}  // namespace korvane
