/*
 * Pins down how link settings are read from text, applied and printed. Single key=value words go
 * through applyAssignment and lists of them through applyAssignments, and both must leave the
 * shape untouched on refusal. The round trip feeds formatShape's output back into
 * applyAssignments, so the two must agree on keys and number format.
 */
#include "link_shape.h"

#include <gtest/gtest.h>

namespace korvane::lab {
namespace {

TEST(LinkShape, AssignmentsAcceptValidAndRefuseTheRestUnchanged) {
  struct Row {
    const char* text;
    bool ok;
  };
  // Rows sit on both sides of the limits: loss=100 passes while loss=100.1 fails. Trailing text,
  // as in 5x, is refused too.
  const Row rows[] = {
      {"rate=50", true},       {"rate=0", true},          {"rate=0.5", true},      {"delay=250", true},
      {"jitter=2.5", true},    {"loss=100", true},        {"loss=1e-3", true},     {"reorder=on", true},
      {"reorder=OFF", true},   {"rate=-1", false},        {"rate=", false},        {"rate=abc", false},
      {"rate=inf", false},     {"rate=nan", false},       {"loss=100.1", false},   {"delay=60001", false},
      {"rate=1e9", false},     {"speed=5", false},        {"rate", false},         {"rate=5x", false},
      {"reorder=maybe", false}, {"=5", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    LinkShape shape;
    LinkShape before = shape;
    auto result = applyAssignment(shape, row.text);
    EXPECT_EQ(result.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(shape, before);
    }
  }
}

TEST(LinkShape, AssignmentsAreAllOrNothing) {
  LinkShape shape;
  LinkShape before = shape;
  // The valid rate comes first, so applying words one by one without rollback would change the
  // shape before delay fails.
  EXPECT_FALSE(applyAssignments(shape, {"rate=5", "delay=oops"}));
  EXPECT_EQ(shape, before);
  ASSERT_TRUE(applyAssignments(shape, {"rate=5", "delay=30", "jitter=1", "loss=2", "reorder=on"}));
  EXPECT_EQ(shape, (LinkShape{5, 30, 1, 2, true}));
}

TEST(LinkShape, FormatReadsBack) {
  // Tiny values catch lossy printing: with six fixed decimals, 1e-7 would come back as 0.
  for (LinkShape shape : {LinkShape{}, LinkShape{0.125, 0, 3.5, 0.01, true}, LinkShape{100000, 60000, 0, 100, false},
                          LinkShape{1e-5, 1e-6, 0, 1e-7, false}}) {
    SCOPED_TRACE(formatShape(shape));
    // No shape above sets a number to 1, so a numeric field lost on the way stays 1 and fails the
    // comparison.
    LinkShape back{1, 1, 1, 1, false};
    std::vector<std::string> words;
    std::string text = formatShape(shape);
    size_t start = 0;
    // Running to i == size treats the end as a separator, which stores the last word.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ' ') {
        words.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    ASSERT_TRUE(applyAssignments(back, words));
    EXPECT_EQ(back, shape);
  }
}

TEST(LinkShape, PerLinkLists) {
  // One value is repeated for each link; longer lists must match the link count exactly.
  EXPECT_EQ(*parsePerLinkList("7", 3), (std::vector<double>{7, 7, 7}));
  EXPECT_EQ(*parsePerLinkList("1, 2,3", 3), (std::vector<double>{1, 2, 3}));
  EXPECT_FALSE(parsePerLinkList("1,2", 3));
  EXPECT_FALSE(parsePerLinkList("1,2,3,4", 3));
  EXPECT_FALSE(parsePerLinkList("1,,3", 3));
  EXPECT_FALSE(parsePerLinkList("", 3));
  EXPECT_FALSE(parsePerLinkList("1,-2,3", 3));
}

}  // namespace
}  // namespace korvane::lab
