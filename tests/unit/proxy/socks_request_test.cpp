/*
 * Checks SOCKS5 message handling as pure functions over byte strings, with no socket involved. The
 * greeting and request parsers both answer nullopt while the input is too short to decide on,
 * which is kept apart from a refusal: that comes back as a result with its own code. Request cases
 * sit in one table, and a single loop runs them through parseSocksRequest.
 */
#include "proxy/socks_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

// Takes ints so that values above 127, such as 0xbb, can be listed without a narrowing error.
// Building by push_back keeps embedded zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SocksGreeting, NeedsTheWholeMethodListAndAcceptsAnyMethods) {
  EXPECT_EQ(socksGreetingLength(""), std::nullopt);
  EXPECT_EQ(socksGreetingLength(bytes({5})), std::nullopt);
  // The second byte counts the methods that follow: a count of 2 needs 2 + 2 = 4 bytes, so three
  // are incomplete.
  EXPECT_EQ(socksGreetingLength(bytes({5, 2, 0})), std::nullopt);
  EXPECT_EQ(socksGreetingLength(bytes({5, 2, 0, 2})), 4u);
  // Username/password only: still a complete greeting, answered with 5, 0.
  EXPECT_EQ(socksGreetingLength(bytes({5, 1, 2, 0x99})), 3u);
  EXPECT_EQ(socksGreetingLength(bytes({5, 0})), 2u);
  EXPECT_EQ(kSocksMethodChoice, (std::array<uint8_t, 2>{5, 0}));
}

TEST(SocksRequest, DecidesEachRequestAsTheProtocolSays) {
  struct row {
    const char* name;
    std::string input;
    std::optional<uint8_t> code;  // nullopt: incomplete
    std::string target;
    // Bytes taken from the front of the input. A refused request takes just the 4 head bytes,
    // since the decision falls before its address is read.
    size_t consumed;
  };
  // Ports are big-endian: 0x01, 0xbb is 256 + 187 = 443. A domain has a length byte first, so
  // "a.b" takes 4 + 1 + 3 + 2 = 10 bytes.
  const std::vector<row> rows = {
      {"ipv4 connect", bytes({5, 1, 0, 1, 192, 0, 2, 10, 0x01, 0xbb}), kSocksSucceeded, "192.0.2.10:443", 10},
      {"domain connect", bytes({5, 1, 0, 3, 3, 'a', '.', 'b', 0x01, 0xbb}), kSocksSucceeded, "a.b:443", 10},
      {"ipv6 connect",
       bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
       kSocksSucceeded, "[2001:db8::1]:80", 22},
      {"ipv4-mapped ipv6 prints dotted",
       bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 80}), kSocksSucceeded,
       "10.1.2.3:80", 22},
      {"empty domain", bytes({5, 1, 0, 3, 0, 0, 80}), kSocksSucceeded, ":80", 7},
      {"bind is refused after the head", bytes({5, 2, 0, 1}), kSocksCommandNotSupported, "", 4},
      {"udp associate", bytes({5, 3, 0, 1, 1, 2, 3, 4, 0, 0}), kSocksCommandNotSupported, "", 4},
      {"unknown address type", bytes({5, 1, 0, 2}), kSocksAddressTypeNotSupported, "", 4},
      {"version and reserved bytes are ignored", bytes({4, 1, 9, 1, 127, 0, 0, 1, 0, 1}), kSocksSucceeded,
       "127.0.0.1:1", 10},
      {"bytes after the request are not taken", bytes({5, 1, 0, 1, 1, 2, 3, 4, 0, 8, 0x16, 3, 1}),
       kSocksSucceeded, "1.2.3.4:8", 10},
      {"head incomplete", bytes({5, 1, 0}), std::nullopt, "", 0},
      {"ipv4 address cut", bytes({5, 1, 0, 1, 1, 2, 3}), std::nullopt, "", 0},
      {"port cut", bytes({5, 1, 0, 1, 1, 2, 3, 4, 0}), std::nullopt, "", 0},
      {"domain length missing", bytes({5, 1, 0, 3}), std::nullopt, "", 0},
      {"domain cut", bytes({5, 1, 0, 3, 5, 'a', 'b'}), std::nullopt, "", 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parseSocksRequest(r.input);
    // Incomplete rows stop here, because there is no result to dereference below.
    if (!r.code) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, *r.code);
    EXPECT_EQ(got->target, r.target);
    EXPECT_EQ(got->consumed, r.consumed);
  }
}

TEST(SocksReply, IsTenBytesWithAZeroBoundAddress) {
  EXPECT_EQ(socksReply(0), (std::array<uint8_t, 10>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(socksReply(8), (std::array<uint8_t, 10>{5, 8, 0, 1, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace korvane
