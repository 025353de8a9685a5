// The link test's fan-out over a scripted dialer: which links are tested,
// their names, the result order, the log lines and the JSON of a result.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "dashboard/link_test.h"

namespace korvane {
namespace {

class ScriptedDialer final : public LinkDialer {
 public:
  Result<std::chrono::nanoseconds> connect(const std::string& localIP, int64_t ifIndex, const std::string& destination,
                                           std::chrono::nanoseconds limit) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(localIP + "#" + std::to_string(ifIndex) + "->" + destination);
      EXPECT_EQ(limit, std::chrono::nanoseconds(kLinkTestLimit));
    }
    if (localIP == "10.0.0.9") return fail("dial tcp 10.0.0.9:0->192.0.2.1:443: i/o timeout");
    return std::chrono::nanoseconds(12'345'678);  // 12.345678 ms: 12.345 after truncation to µs
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(LinkTestTest, ResultsSortedNamedAndLogged) {
  const std::vector<linkTestLink> links = {
      {"wlan0", "10.0.0.2", 3}, {"", "10.0.0.9", 0}, {"eth0", "", 2}, {"usb0", "fe80::1", 4}};
  ScriptedDialer dialer;
  std::mutex logMu;
  std::vector<std::string> lines;
  const auto results = runLinkTest(links, "192.0.2.1:443", dialer, [&](const std::string& line) {
    std::lock_guard lock(logMu);
    lines.push_back(line);
  });

  ASSERT_EQ(results.size(), 4u);
  std::vector<std::string> names;
  for (const auto& r : results) names.push_back(r.link);
  EXPECT_EQ(names, (std::vector<std::string>{"Link 2", "eth0", "usb0", "wlan0"})) << "byte order";

  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].error, "dial tcp 10.0.0.9:0->192.0.2.1:443: i/o timeout");
  EXPECT_EQ(results[1].error, "adapter has no usable IPv4 address");
  EXPECT_EQ(results[2].error, "adapter has no usable IPv4 address");
  EXPECT_EQ(results[2].localIP, "fe80::1");
  EXPECT_TRUE(results[3].ok);
  EXPECT_DOUBLE_EQ(results[3].latencyMs, 12.345);

  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "link test: Link 2 (10.0.0.9) -> 192.0.2.1:443 TCP FAILED: dial tcp 10.0.0.9:0->192.0.2.1:443: "
                       "i/o timeout",
                       "link test: wlan0 (10.0.0.2) -> 192.0.2.1:443 TCP CONNECTED in 12.3 ms"}))
      << "links without an IPv4 address write no line";
  EXPECT_EQ(dialer.calls.size(), 2u);

  EXPECT_EQ(probeResultJson(results[3]).dump(),
            R"({"link":"wlan0","local_ip":"10.0.0.2","ok":true,"latency_ms":12.345})");
  EXPECT_EQ(probeResultJson(results[1]).dump(),
            R"({"link":"eth0","local_ip":"","ok":false,"error":"adapter has no usable IPv4 address"})");
}

TEST(LinkTestTest, ChoosingLinks) {
  Config config;
  config.Paths.emplace();
  for (int i = 1; i <= 3; ++i) {
    PathConfig link;
    link.ID = i;
    link.Name = "l" + std::to_string(i);
    link.LocalIP = i == 2 ? "" : "10.0.0." + std::to_string(i);
    link.Enabled = i != 3;
    link.IfIndex = i * 10;
    config.Paths->push_back(link);
  }
  int scans = 0;
  std::vector<detectedAdapter> nine(9);
  for (size_t i = 0; i < nine.size(); ++i) {
    nine[i].Name = "a" + std::to_string(i);
    nine[i].LocalIP = "10.1.0." + std::to_string(i);
  }
  auto scan = [&]() -> Result<std::vector<detectedAdapter>> {
    ++scans;
    return nine;
  };

  auto chosen = linkTestLinks(config, scan);
  ASSERT_EQ(chosen.size(), 1u) << "enabled links with an address only";
  EXPECT_EQ(chosen[0].name, "l1");
  EXPECT_EQ(chosen[0].ifIndex, 10);
  EXPECT_EQ(scans, 0);

  for (auto& link : *config.Paths) link.Enabled = false;
  chosen = linkTestLinks(config, scan);
  EXPECT_EQ(scans, 1) << "all links disabled: the scanned adapters";
  ASSERT_EQ(chosen.size(), 8u) << "nine adapters give eight";
  EXPECT_EQ(chosen[7].name, "a7");

  EXPECT_TRUE(linkTestLinks(Config{}, [] { return Result<std::vector<detectedAdapter>>(fail("boom")); }).empty());
}

}  // namespace
}  // namespace korvane
