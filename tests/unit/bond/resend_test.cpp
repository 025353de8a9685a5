#include "bond/resend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace korvane {
namespace {

using testing::ElementsAre;

TEST(ResendAskTest, RoundTripsAndRefusesMalformedPayloads) {
  const std::vector<resendRange> ranges{{7, 1}, {UINT64_MAX - 3, 3}, {1000, 65535}};
  const std::vector<uint8_t> bytes = encodeResendAsk(ranges, 0b101);
  EXPECT_EQ(bytes.size(), 1 + 3 * kResendRangeSize + 1);
  EXPECT_EQ(decodeResendAsk(bytes), ranges);
  EXPECT_EQ(resendAskLossyLinks(bytes), 0b101);
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0xAB);  // later fields may follow
  EXPECT_EQ(decodeResendAsk(longer), ranges);
  EXPECT_EQ(resendAskLossyLinks(longer), 0b101);
  // An asker that predates the lossy links says none.
  const std::vector<uint8_t> older(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(decodeResendAsk(older), ranges);
  EXPECT_EQ(resendAskLossyLinks(older), 0);

  struct bad {
    const char* name;
    std::vector<uint8_t> payload;
  };
  std::vector<uint8_t> truncated = older;
  truncated.pop_back();
  std::vector<uint8_t> empty = encodeResendAsk(std::vector<resendRange>{{5, 0}});
  std::vector<uint8_t> wraps = encodeResendAsk(std::vector<resendRange>{{UINT64_MAX - 1, 2}});
  std::vector<uint8_t> tooMany(1 + (kResendAskMaxRanges + 1) * kResendRangeSize, 0);
  tooMany[0] = static_cast<uint8_t>(kResendAskMaxRanges + 1);
  for (const bad& c : {bad{"nothing", {}}, bad{"shorter than its ranges", truncated},
                       bad{"a range of no numbers", empty}, bad{"a range past the last number", wraps},
                       bad{"too many ranges", tooMany}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decodeResendAsk(c.payload));
  }
  // An ask never carries more ranges than a peer accepts.
  const std::vector<resendRange> many(kResendAskMaxRanges + 5, resendRange{1, 1});
  EXPECT_EQ(decodeResendAsk(encodeResendAsk(many))->size(), kResendAskMaxRanges);
}

TEST(ResendStoreTest, GivesEachKeptPacketBackOnceWithItsLink) {
  resendStore store;
  const std::vector<uint8_t> first{1, 2, 3};
  store.keep(10, 2, first);
  store.keep(11, 0, std::vector<uint8_t>{9});
  std::vector<uint8_t> out;
  EXPECT_EQ(store.take(10, out), 2);
  EXPECT_EQ(out, first);
  EXPECT_EQ(store.take(10, out), -1);  // resent once only
  EXPECT_EQ(store.take(12, out), -1);  // never kept
  // A newer packet in the same place pushes the old one out.
  store.keep(11 + kResendKeep, 1, std::vector<uint8_t>{4, 4});
  EXPECT_EQ(store.take(11, out), -1);
  EXPECT_EQ(store.take(11 + kResendKeep, out), 1);
  EXPECT_THAT(out, ElementsAre(4, 4));
}

TEST(ResendWaitTest, CoversTheAskOverTheQuickestLinkAndTheResendOverTheNext) {
  // The quickest link is the first to fill and lose, so the resend takes the
  // next one: with links of 10, 80 and 160 ms round trip the wait is half of
  // 10 and of 80 ms, the jitter twice and 50 ms (95 ms with no jitter), not
  // the quickest link's round trip alone.
  struct Case {
    std::vector<double> rtts;
    double jitter;
    double wait;
  };
  const std::vector<Case> cases = {
      {{0.010, 0.080, 0.160}, 0, 0.095},
      {{0.160, 0.010, 0.080}, 0.005, 0.105},  // order does not matter
      {{0.030}, 0, 0.080},                    // one link: there and back on it
      {{0.020, 0.020}, 0.001, 0.072},
  };
  for (const Case& c : cases) {
    linkRtts rtts;
    for (const double rtt : c.rtts) rtts.add(rtt);
    EXPECT_NEAR(resendWaitFor(rtts.lowest(), rtts.second(), c.jitter), c.wait, 1e-9)
        << testing::PrintToString(c.rtts);
  }
}

}  // namespace
}  // namespace korvane
