// The link endpoints' request bodies and the configuration changes they make.
#include <gtest/gtest.h>

#include "dashboard/link_requests.h"

namespace korvane {
namespace {

Config withLinks(std::initializer_list<int64_t> ids) {
  Config c;
  c.Paths.emplace();
  int64_t priority = 0;
  for (int64_t id : ids) {
    PathConfig link;
    link.ID = id;
    link.Name = "link" + std::to_string(id);
    link.LocalIP = "10.0." + std::to_string(id) + ".2";
    link.Enabled = true;
    link.Priority = priority++;
    c.Paths->push_back(link);
  }
  return c;
}

std::vector<int64_t> ids(const Config& c) {
  std::vector<int64_t> out;
  for (const auto& link : linksOf(c)) out.push_back(link.ID);
  return out;
}

std::vector<int64_t> priorities(const Config& c) {
  std::vector<int64_t> out;
  for (const auto& link : linksOf(c)) out.push_back(link.Priority);
  return out;
}

TEST(LinkOrderTest, Table) {
  struct Case {
    const char* name;
    std::vector<int64_t> order;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"repeats and unknown ids skipped", {3, 3, 9, 1}, {3, 1, 2}},
      {"empty order keeps the list", {}, {1, 2, 3}},
      {"full reversal", {3, 2, 1}, {3, 2, 1}},
      {"only unknown ids", {7, 8}, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config start = withLinks({1, 2, 3});
    (*start.Paths)[0].Priority = 9;  // renumbered whatever it was
    const Config ordered = withLinkOrder(start, c.order);
    EXPECT_EQ(ids(ordered), c.ids);
    EXPECT_EQ(priorities(ordered), (std::vector<int64_t>{0, 1, 2}));
  }
  EXPECT_FALSE(withLinkOrder(Config{}, {1}).Paths.has_value()) << "no list stays no list";
}

TEST(LinkAddRemoveTest, IdsAndLimits) {
  addLinkRequest request;
  request.localIP = "192.168.1.20";
  request.name = "wlan0";
  auto first = withAddedLink(Config{}, request);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->Paths->size(), 1u);
  const PathConfig& link = first->Paths->front();
  EXPECT_EQ(link.ID, 1);
  EXPECT_EQ(link.Priority, 0);
  EXPECT_TRUE(link.Enabled);
  EXPECT_EQ(link.Kind, "") << "an empty kind stays empty";

  // After removing link 1 of 1 and 2, the next link gets id 3.
  Config two = withoutLink(withLinks({1, 2}), 1);
  auto next = withAddedLink(two, request);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ids(*next), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(next->Paths->back().Priority, 1);

  request.localIP = "10.0.2.2";
  EXPECT_EQ(withAddedLink(withLinks({1, 2}), request).error().text(), "this adapter is already in use");
  request.localIP = "10.9.9.9";
  EXPECT_TRUE(withAddedLink(withLinks({1, 2, 3, 4, 5, 6, 7}), request).has_value());
  EXPECT_EQ(withAddedLink(withLinks({1, 2, 3, 4, 5, 6, 7, 8}), request).error().text(), "maximum 8 links");
}

TEST(LinkAddRemoveTest, RemovingALinkDropsItsRules) {
  Config c = withLinks({1, 2});
  c.AppRules = {{"firefox", 2}, {"game", 1}, {"curl", -1}};
  const Config removed = withoutLink(c, 2);
  EXPECT_EQ(ids(removed), (std::vector<int64_t>{1}));
  EXPECT_EQ(removed.AppRules, (std::vector<AppRule>{{"game", 1}, {"curl", -1}}));
  // With link 2 gone, link 1 is the largest, so the next link added takes
  // id 2 again: it must not inherit the old link 2's programs.
  addLinkRequest request;
  request.localIP = "10.0.7.2";
  auto added = withAddedLink(removed, request);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->Paths->back().ID, 2);
  EXPECT_EQ(added->AppRules.size(), 2u) << "the new link 2 inherits no rule";

  EXPECT_EQ(withoutLink(c, 9), c) << "an unknown id changes nothing, rules included";
}

TEST(LinkToggleTest, SetsEveryMatchingLink) {
  const Config off = withLinkEnabled(withLinks({1, 2}), 2, false);
  EXPECT_TRUE((*off.Paths)[0].Enabled);
  EXPECT_FALSE((*off.Paths)[1].Enabled);
}

TEST(AppRulesTest, KeptRules) {
  const Config c = withLinks({1, 2});
  std::vector<AppRule> submitted = {
      {"  FireFox.EXE \t", 2}, {"curl", 5}, {"", -1}, {"   ", 1}, {"game", -1}, {"zero", 0}};
  EXPECT_EQ(keptAppRules(c, submitted), (std::vector<AppRule>{{"firefox.exe", 2}, {"game", -1}}));

  std::vector<AppRule> many(70, AppRule{"app", 1});
  EXPECT_EQ(keptAppRules(c, many).size(), 64u);
}

TEST(LinkRequestBodiesTest, Decoding) {
  auto add = decodeAddLink(R"({"Name":"eth0","kind":"lan","local_ip":"10.0.0.2","gateway":"10.0.0.1","ifindex":3,"x":[1]})");
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->name, "eth0");
  EXPECT_EQ(add->ifIndex, 3);
  EXPECT_FALSE(decodeAddLink(R"({"local_ip": 7})").has_value());
  EXPECT_FALSE(decodeAddLink(R"({"ifindex": 1.5})").has_value());
  EXPECT_FALSE(decodeAddLink("").has_value());
  EXPECT_FALSE(decodeAddLink("[1]").has_value());

  EXPECT_EQ(decodeLinkId(R"({"id": 4} trailing)").value(), 4);
  EXPECT_EQ(decodeLinkId("null").value(), 0);
  EXPECT_FALSE(decodeLinkId(R"({"id": "4"})").has_value());
  EXPECT_FALSE(decodeLinkId(R"({"id": 99999999999999999999})").has_value());

  auto toggle = decodeToggle(R"({"id": 2})");
  ASSERT_TRUE(toggle.has_value());
  EXPECT_FALSE(toggle->enabled) << "an absent enabled is false";
  EXPECT_FALSE(decodeToggle(R"({"id": 2, "enabled": "yes"})").has_value());

  EXPECT_EQ(decodeOrder(R"({"order": [3, 3, 9, 1]})").value(), (std::vector<int64_t>{3, 3, 9, 1}));
  EXPECT_TRUE(decodeOrder(R"({"order": null})").value().empty());
  EXPECT_FALSE(decodeOrder(R"({"order": [1, "2"]})").has_value());
  EXPECT_FALSE(decodeOrder(R"({"order": 1})").has_value());

  auto rules = decodeRules(R"({"rules": [{"match": "a", "path_id": -1}, null, {"MATCH": "b"}]})");
  ASSERT_TRUE(rules.has_value());
  EXPECT_EQ(*rules, (std::vector<AppRule>{{"a", -1}, {"", 0}, {"b", 0}}));
  auto broken = decodeRules(R"({"rules": [)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().text().empty());
  EXPECT_FALSE(decodeRules(R"({"rules": [{"path_id": "x"}]})").has_value());

  EXPECT_EQ(decodeLinkTestBody(R"({"target": "a.com"})").value(), "a.com");
  EXPECT_EQ(decodeLinkTestBody(R"({})").value(), "");
  EXPECT_FALSE(decodeLinkTestBody("").has_value());
  EXPECT_FALSE(decodeLinkTestBody(R"({"target": "a.com", "pad": ")" + std::string(2100, 'x') + "\"}").has_value());
}

}  // namespace
}  // namespace korvane
