#include <gtest/gtest.h>

#include <set>

#include "dashboard/api_server.h"
#include "dashboard/reply.h"

namespace korvane {
namespace {

TEST(JsonTextTest, EscapesMarkupAndSortsMapKeys) {
  nlohmann::json value{{"zeta", "a<b>&c"}, {"alpha", 1}, {"mid", {{"y", true}, {"x", nullptr}}}};
  EXPECT_EQ(jsonText(value),
            R"({"alpha":1,"mid":{"x":null,"y":true},"zeta":"a\u003cb\u003e\u0026c"})");
  nlohmann::ordered_json record;
  record["b"] = 1;
  record["a"] = "\xff";  // invalid UTF-8 becomes U+FFFD instead of failing
  EXPECT_EQ(jsonText(record), "{\"b\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(FirstJsonValueTest, TakesOneValueAndIgnoresTheRest) {
  const struct {
    const char* body;
    const char* value;  // nullptr: fails
  } cases[] = {
      {R"({"a": "}"} {"b": 2})", R"({"a": "}"})"},
      {R"(  [1, [2, {"x": "\"]"}]] tail)", R"([1, [2, {"x": "\"]"}]])"},
      {R"("text" more)", R"("text")"},
      {"true false", "true"},
      {"12,", "12"},
      {"null", "null"},
      {"", nullptr},
      {R"({"a": 1)", nullptr},
      {R"("open)", nullptr},
      {"}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto value = firstJsonValue(c.body);
    if (c.value == nullptr) {
      EXPECT_FALSE(value.has_value());
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(FindKeyTest, ExactMatchFirstThenAnyCase) {
  auto object = nlohmann::json::parse(R"({"Close_App": false, "close_app": true, "X": 1})");
  ASSERT_NE(findKey(object, "close_app"), nullptr);
  EXPECT_EQ(*findKey(object, "close_app"), true);
  EXPECT_EQ(*findKey(object, "x"), 1);
  EXPECT_EQ(findKey(object, "missing"), nullptr);
  EXPECT_EQ(findKey(nlohmann::json::array(), "x"), nullptr);
}

class failingRandom : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<uint8_t>) override { return fail("no entropy"); }
};

class fixedRandom : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<uint8_t> out) override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 61 + 255 * (i % 2));
    return {};
  }
};

TEST(NewTokenTest, ThirtyTwoCharactersOfTheAlphabet) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  failingRandom failing;
  fixedRandom fixed;
  const std::string tokens[] = {newToken(), newToken(failing), newToken(fixed)};
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of(alphabet), std::string::npos);
  }
  // Byte b becomes alphabet[b mod 62]: 0 -> 'a', 61 + 255 = 316 -> 316 mod 256 = 60 -> '8'.
  EXPECT_EQ(tokens[2].substr(0, 2), "a8");
  // Two runs do not share a key.
  EXPECT_NE(newToken(), newToken());
}

}  // namespace
}  // namespace korvane
