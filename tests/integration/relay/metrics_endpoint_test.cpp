// The built korvane-relay with -metrics: the endpoint is real HTTP on
// loopback, its body parses as Prometheus text with every counter the relay
// keeps, the counters move while the built client's -loop test runs against
// the relay, the PSK never appears, and a non-loopback address is refused
// without -metrics-public.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "testing/build_dir.h"
#include "testing/http_raw.h"
#include "testing/relay_process.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

// Scrapes the metrics endpoint of a running relay before and after a client run and compares the
// two parsed bodies. The relay chooses its own ports, so metricsPort takes the endpoint's from the
// log, get fetches the page and exposition::parse turns it into a lookup table or an error.
// runClient blocks until the client has exited, so the second scrape covers the whole run. A
// separate test starts the relay with addresses it must refuse and checks its exit status and
// message.
constexpr const char* kPsk = "integration-metrics-psk";

// A small reader of the Prometheus text format: HELP and TYPE lines, then
// samples `name{label="value",...} number`. Every sample must belong to a
// family whose TYPE came before it, and a family's samples must be together.
struct exposition {
  std::map<std::string, std::string> types;  // family -> type
  std::map<std::string, double> samples;     // "name{labels}" -> value
  std::string error;                         // empty when it parsed

  // Walks the body line by line, with `open` as the family of the latest TYPE line and `closed` as
  // the families before it. The first error ends the loop, so callers must check `error` before
  // they rely on the maps, which may be partly filled.
  static exposition parse(const std::string& text) {
    exposition e;
    const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+)");
    const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\\n]*")*\})? (-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?))");
    // The final line break is also what the loop relies on: with it, find always gets a position
    // and `end + 1` cannot wrap around to the start.
    if (text.empty() || !text.ends_with('\n')) e.error = "body does not end with a line break";
    std::set<std::string> closed;
    std::string open;
    size_t start = 0;
    while (e.error.empty() && start < text.size()) {
      const size_t end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      if (std::regex_match(line, m, help)) continue;
      if (std::regex_match(line, m, type)) {
        if (e.types.contains(m[1])) e.error = "family declared twice: " + line;
        e.types[m[1]] = m[2];
        // A new TYPE line ends the previous family. After TYPE a, TYPE b, a sample of a is an
        // error, because `open` is now b.
        if (!open.empty()) closed.insert(open);
        open = m[1];
        continue;
      }
      if (!std::regex_match(line, m, sample)) {
        e.error = "not a sample line: " + line;
        break;
      }
      // `open` is still empty before the first TYPE line, so a sample that comes too early fails
      // here too.
      if (m[1] != open || closed.contains(m[1])) e.error = "sample outside its family: " + line;
      // The label block is kept as written, so a lookup must use the relay's label order and
      // spacing. Without labels the second group is empty and the key is the bare name.
      const std::string key = std::string(m[1]) + std::string(m[2]);
      if (e.samples.contains(key)) e.error = "duplicate series: " + key;
      // Group 4 is the number; group 3 is the repeated part inside the label block.
      e.samples[key] = std::stod(m[4]);
    }
    return e;
  }
  // A missing series gives -1, so a comparison with 0, whether equal or at least, also proves that
  // the series is there.
  double value(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

testing::rawReply get(int port, const std::string& path, const std::string& method = "GET") {
  return testing::httpExchange(
      port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", method, path));
}

// Appends the client's stdout and stderr to `output` and returns its exit code, or -1 if it could
// not be started or did not exit normally. The pipe is read to its end before pclose, so a
// talkative client cannot block on a full pipe while it is being waited for.
int runClient(const std::string& args, std::string& output) {
  FILE* pipe = popen((testing::buildDir() + "/src/korvane " + args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Returns 0 when the log has no such line, which the caller treats as failure.
int metricsPort(const std::string& log) {
  std::smatch m;
  const std::regex at(R"(metrics on http://127\.0\.0\.1:([0-9]+)/metrics)");
  return std::regex_search(log, m, at) ? std::stoi(m[1]) : 0;
}

TEST(RelayMetrics, CountersParseAndMoveWhileALoopTestRuns) {
  if (!std::filesystem::exists(testing::buildDir() + "/src/korvane")) {
    GTEST_SKIP() << "the client korvane is not built";
  }
  testing::TempDir dir;
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  testing::RelayProcess relay(dir.path(), kPsk, {"-metrics", "127.0.0.1:0"});
  ASSERT_NE(relay.port(), 0) << relay.log();
  const int port = metricsPort(relay.log());
  ASSERT_NE(port, 0) << relay.log();

  const testing::rawReply before = get(port, "/metrics");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(before.header("Content-Type").starts_with("text/plain; version=0.0.4")) << before.header("Content-Type");
  const exposition idle = exposition::parse(before.body);
  ASSERT_EQ(idle.error, "") << before.body;
  EXPECT_EQ(idle.value("korvane_relay_sessions"), 0);
  EXPECT_EQ(idle.value("korvane_relay_hellos_total"), 0);
  // Labelled series must be present at zero before their first event. The doubled braces are fmt
  // escapes: the first key ends in {reason="unopened"}.
  for (const char* reason : {"unopened", "malformed", "spoofed", "trial_limited"}) {
    EXPECT_EQ(idle.value(fmt::format(R"(korvane_relay_rejected_datagrams_total{{reason="{}"}})", reason)), 0) << reason;
  }
  for (const char* outcome : {"answered", "bad", "slot_refused", "stale", "replayed", "rate_limited", "failed"}) {
    EXPECT_EQ(idle.value(fmt::format(R"(korvane_relay_hello_outcomes_total{{outcome="{}"}})", outcome)), 0)
        << outcome;
  }

  std::string output;
  const int code = runClient(
      fmt::format("-loop 200 -server 127.0.0.1 -port {} -psk {} -slot 7 -paths 127.0.0.1", relay.port(), kPsk), output);
  ASSERT_EQ(code, 0) << output;

  const testing::rawReply after = get(port, "/metrics");
  ASSERT_EQ(after.status, 200);
  const exposition busy = exposition::parse(after.body);
  ASSERT_EQ(busy.error, "") << after.body;
  // One client run on one path is expected to need a single hello, and that one must be the one
  // answered.
  EXPECT_EQ(busy.value("korvane_relay_hellos_total"), 1);
  EXPECT_EQ(busy.value(R"(korvane_relay_hello_outcomes_total{outcome="answered"})"), 1);
  // A lower bound, since the handshake's datagrams come on top of the 200 loop packets.
  EXPECT_GE(busy.value("korvane_relay_datagrams_total"), 200);
  // The loop's session (slot 7) and its traffic both ways; the client's loop
  // packets are echoed, so data went in and out.
  EXPECT_EQ(busy.value("korvane_relay_sessions"), 1);
  // Appended to each family name to form the full key, so the labels must stand in this order.
  const std::string slot = R"({slot="7",state="current"})";
  EXPECT_EQ(busy.value("korvane_relay_slot_links" + slot), 1);
  EXPECT_GE(busy.value("korvane_relay_slot_data_received_total" + slot), 200);
  EXPECT_GE(busy.value("korvane_relay_slot_data_sent_total" + slot), 200);
  // More than 4000 bytes for 200 packets, which a counter that counted packets instead of bytes
  // would not reach in a run this short.
  EXPECT_GT(busy.value("korvane_relay_slot_received_bytes_total" + slot), 200 * 20);
  EXPECT_GT(busy.value("korvane_relay_slot_sent_bytes_total" + slot), 200 * 20);
  EXPECT_GE(busy.value("korvane_relay_slot_sent_datagrams_total" + slot), 200);
  // These may well stay at zero in a loopback run, so only their presence is checked.
  for (const char* family : {"korvane_relay_slot_fec_recovered_total", "korvane_relay_slot_reorder_skipped_total",
                             "korvane_relay_slot_reorder_held", "korvane_relay_slot_parity_sent_total"}) {
    EXPECT_GE(busy.value(family + slot), 0) << family << " missing";
  }
  // Every family has a TYPE, and the secret is nowhere.
  EXPECT_EQ(busy.types.at("korvane_relay_slot_reorder_held"), "gauge");
  EXPECT_EQ(busy.types.at("korvane_relay_datagrams_total"), "counter");
  EXPECT_EQ(after.body.find(kPsk), std::string::npos);

  // Only /metrics, and only reading.
  EXPECT_EQ(get(port, "/").status, 404);
  EXPECT_EQ(get(port, "/metrics", "POST").status, 405);
  // HEAD must give the status of a GET without its body.
  const testing::rawReply head = get(port, "/metrics", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(testing::httpExchange(port, "garbage\r\n\r\n").status, 400);
  EXPECT_TRUE(relay.stop()) << relay.log();
}

TEST(RelayMetrics, NonLoopbackAddressNeedsTheExplicitFlag) {
  testing::TempDir dir;
  testing::writeFile(dir.path() / "psk", std::string(kPsk) + "\n");
  const std::string relay = testing::buildDir() + "/src/korvane-relay";
  if (!std::filesystem::exists(relay)) GTEST_SKIP() << "korvane-relay is not built";
  // The first address could be bound on any host, so only the loopback rule can refuse it. The
  // second is from a range reserved for documentation, and the message check below shows that the
  // rule, not a failed bind, turned it down.
  for (const char* address : {"0.0.0.0:9477", "192.0.2.1:9477"}) {
    FILE* pipe = popen(fmt::format("{} -listen 127.0.0.1 -port 0 -psk-file {} -metrics {} 2>&1", relay,
                                   (dir.path() / "psk").string(), address)
                           .c_str(),
                       "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 1024> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
    // The read loop ends when the relay has closed its output, so the whole message is in `output`
    // before the status is collected.
    const int status = pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), 2) << output;
    // The exit status alone would not tell this refusal from another startup error.
    EXPECT_NE(output.find("not a loopback address; add -metrics-public"), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace korvane
