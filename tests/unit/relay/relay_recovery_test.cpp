// FEC and reordering together on the relay's receiving side: the arrival
// orders of testing/ordered_recovery_cases.h, sent by a client over two
// addresses, come back from the echo plane in the order the relay passed them
// on.
#include <gtest/gtest.h>

#include "bond/fec.h"
#include "bond/rate_probe.h"
#include "relay_fixture.h"
#include "testing/ordered_recovery_cases.h"

namespace korvane::relaytest {
namespace {

using RelayRecoveryTest = RelayFixture;
using testing::recoveryStep;

const UdpAddress kLinks[] = {addr("192.0.2.10:40001"), addr("198.51.100.20:40002")};

TEST_F(RelayRecoveryTest, ParityAndReorderingTogetherPassEachNumberOnceAndInOrderButLateOnes) {
  std::vector<std::vector<uint8_t>> packets;
  // Each packet has its own size, 60 + 9 * k bytes, so number 3 has 87. A rebuilt packet passed on
  // at a wrong length is then caught in collect.
  for (uint32_t k = 0; k < testing::kRecoveryPackets; ++k) packets.push_back(loopPacket(2, k, 6, 60 + 9 * k));
  fecEncoder encoder(testing::kRecoveryK, testing::kRecoveryP);
  std::vector<uint8_t> parity;
  // Pushes one full group, numbers 0 to kRecoveryK - 1, and keeps the last shard the encoder
  // returns. Every row reuses that shard.
  for (uint32_t k = 0; k < static_cast<uint32_t>(testing::kRecoveryK); ++k) {
    for (auto& shard : encoder.push(k, packets[k])) parity = std::move(shard);
  }
  ASSERT_FALSE(parity.empty());

  for (const testing::recoveryCase& row : testing::recoveryCases()) {
    SCOPED_TRACE(row.name);
    relayServerSettings settings;
    settings.fecK = testing::kRecoveryK;  // the client's setting
    settings.fecP = testing::kRecoveryP;
    // Replaces the relay from SetUp, so each row starts with empty reorder state and zero counters
    // and its totals compare directly. The test clock runs on between rows.
    build(settings);
    auto c = handshakeFrom(kLinks[0], 2);
    ASSERT_TRUE(c);
    // The handshake used the first address alone. A sealed probe from each address makes both of
    // them links, as the activeLinks check confirms.
    for (uint8_t link = 0; link < 2; ++link) {
      sendFrom(*c, kLinks[link], kMsgRateProbe,
               encodeRateProbe(rateProbe{.index = link, .sentAt = 1, .sentBelow = 0}));
    }
    auto session = server->sessions().current(2);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session->activeLinks(), 2);
    // Drains the replies to the set-up, so that collect sees what the steps cause.
    receive(*c);

    std::vector<uint32_t> order;
    // A failed ASSERT returns from this lambda, not from the test, so the remaining steps still
    // run.
    auto collect = [&] {
      for (const auto& d : ofType(receive(*c), kMsgData)) {
        // The packet number is at bytes 28 to 31, so 32 bytes must be present before it is read.
        ASSERT_GE(d.payload.size(), kDataHeaderSize + 32);
        const uint32_t k = getU32(d.payload.data() + kDataHeaderSize + 28);
        ASSERT_LT(k, packets.size());
        EXPECT_EQ(d.payload.size(), kDataHeaderSize + packets[k].size()) << "passed on at its own length";
        order.push_back(k);
      }
    };
    for (const recoveryStep& step : row.steps) {
      const UdpAddress& from = kLinks[step.link];
      switch (step.what) {
        case recoveryStep::data: {
          auto payload = dataPayload(0, step.sequence, packets[step.sequence]);
          payload[1] = static_cast<uint8_t>(step.link);  // the client's link index
          sendFrom(*c, from, kMsgData, payload);
          break;
        }
        case recoveryStep::parity:
          sendFrom(*c, from, kMsgParity, parity);
          break;
        case recoveryStep::waitOut:
          // One millisecond past the longest wait, so the tick gives up on a gap. Moving the clock
          // alone would release nothing.
          advance(kReorderMaxWait + std::chrono::milliseconds(1));
          server->tick(now);
          break;
      }
      collect();
    }

    EXPECT_EQ(order, std::vector<uint32_t>(row.delivered.begin(), row.delivered.end()));
    const reorderStats stats = session->reorderState();
    EXPECT_EQ(stats.skipped, row.skipped);
    EXPECT_EQ(stats.late, row.late);
    // Zero for every row: a packet still held would be missing from the order without counting as
    // skipped.
    EXPECT_EQ(stats.held, 0u);
    EXPECT_EQ(session->counters().fecRecovered.load(), row.rebuilt);
  }
}

}  // namespace
}  // namespace korvane::relaytest
