/*
 * Checks how errors chain: wrapping builds the outer text and keeps the inner error as its cause,
 * and the search along that chain goes by identity, not by text. The same errors then travel
 * through Result and the fmt formatter.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(ErrorTest, WrapPutsInnerTextInPlaceOfW) {
  Error inner("authentication failed");
  Error outer = Error::wrap("handshake failed: %w (check server, port, PSK and slot)", inner);
  EXPECT_EQ(outer.text(), "handshake failed: authentication failed (check server, port, PSK and slot)");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "authentication failed");
}

TEST(ErrorTest, WrapWithoutVerbAppendsAfterColon) {
  EXPECT_EQ(Error::wrap("open", Error("denied")).text(), "open: denied");
}

TEST(ErrorTest, IsFollowsTheWrapChainByIdentity) {
  const Error sentinel("authentication failed");
  // The sentinel sits two links down, so is() has to walk past the middle error to find it.
  Error twice = Error::wrap("b: %w", Error::wrap("a: %w", sentinel));
  EXPECT_TRUE(twice.is(sentinel));
  Error copy = sentinel;
  EXPECT_TRUE(copy.is(sentinel));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(Error("authentication failed").is(sentinel));
  // The search runs from outer to inner only; the sentinel knows nothing of its wrappers.
  EXPECT_FALSE(sentinel.is(twice));
}

TEST(ErrorTest, ResultCarriesErrorsAndFormats) {
  Result<int> bad = failf("port {} out of range", 70000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt::format("{}", bad.error()), "port 70000 out of range");
  Result<int> good = 5;
  EXPECT_EQ(*good, 5);
}

}  // namespace
}  // namespace korvane
