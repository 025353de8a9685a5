// The metrics endpoint's pure parts: which addresses it may listen on, the
// replies to request heads, and the exposition of per-slot series.
#include <gtest/gtest.h>

#include <string>

#include "relay/linux/metrics_server.h"
#include "relay/metrics_address.h"
#include "relay/metrics_text.h"

namespace korvane {
namespace {

TEST(MetricsAddress, LoopbackUnlessTheOperatorOptsIn) {
  struct testCase {
    const char* text;
    bool allowRemote;
    const char* want;  // the address, or "" when refused
  };
  const testCase cases[] = {
      {"127.0.0.1:9477", false, "127.0.0.1:9477"},
      {"127.1.2.3:0", false, "127.1.2.3:0"},
      {"9477", false, "127.0.0.1:9477"},
      {"0.0.0.0:9477", false, ""},
      {"10.0.0.5:9477", false, ""},
      {"10.0.0.5:9477", true, "10.0.0.5:9477"},
      {"0.0.0.0:9477", true, "0.0.0.0:9477"},
      {"localhost:9477", true, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:70000", false, ""},
      {"", false, ""},
      {"-1", false, ""},
  };
  for (const testCase& c : cases) {
    auto got = parseMetricsAddress(c.text, c.allowRemote);
    // Looks at the first character because want is a C string, and comparing it with "" would
    // compare pointers.
    if (*c.want == '\0') {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().text();
      EXPECT_EQ(got->toString(), c.want);
    }
  }
  // The refusal is pinned word for word, since it tells the operator which flag lifts the
  // restriction.
  EXPECT_EQ(parseMetricsAddress("0.0.0.0:1", false).error().text(),
            "-metrics 0.0.0.0:1: not a loopback address; add -metrics-public to serve the counters to other hosts");
}

TEST(MetricsReply, AnswersOnlyReadsOfMetrics) {
  // Counts calls so the loop can tell that a refused request never renders the metrics.
  int renders = 0;
  auto render = [&] {
    ++renders;
    return std::string("x 1\n");
  };
  struct testCase {
    const char* head;
    const char* statusLine;
    bool body;
  };
  // A query string does not stop /metrics from matching, but a longer path does. A request line
  // without a version, or with one that is not HTTP, is malformed and gets 400 even though its
  // path is right.
  const testCase cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n", false},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
      {"GET /metrics/../x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", true},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true},
      {"", "HTTP/1.1 400 Bad Request\r\n", true},
  };
  for (const testCase& c : cases) {
    renders = 0;
    const std::string reply = metricsReply(c.head, render);
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.head << " -> " << reply;
    // The expected status line also decides whether a render is due, so the table needs no column
    // for it.
    const bool ok = std::string_view(c.statusLine).find("200") != std::string_view::npos;
    EXPECT_EQ(renders, ok ? 1 : 0) << c.head;
    // The body begins after the four characters that end the headers, so this relies on each reply
    // having that blank line.
    const std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    EXPECT_EQ(!body.empty(), c.body) << c.head;
    if (ok) {
      // The length is that of "x 1\n", 4 bytes. HEAD must announce it too, although its body is
      // empty.
      EXPECT_NE(reply.find("Content-Length: 4\r\n"), std::string::npos) << reply;
    }
  }
}

TEST(MetricsText, SlotSeriesStayInTheirFamilyAndTellPendingApart) {
  relayMetrics m;
  m.sessions = 2;
  m.datagrams = 12;
  m.rejectedSpoofed = 3;
  m.helloStale = 4;
  // Both entries use slot 5, so only the state label keeps their series apart; without it the two
  // would be duplicates.
  m.slots.push_back({.slot = 5, .current = true, .links = 2, .bytesIn = 100, .reorderHeld = 7});
  m.slots.push_back({.slot = 5, .current = false, .links = 1, .bytesIn = 9});
  const std::string text = renderRelayMetrics(m);
  EXPECT_NE(text.find("korvane_relay_datagrams_total 12\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_relay_rejected_datagrams_total{reason=\"spoofed\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_relay_hello_outcomes_total{outcome=\"stale\"} 4\n"), std::string::npos);
  // Searched as one contiguous string because the exposition format keeps a family's samples
  // together under its TYPE line. Output written slot by slot, with other families in between,
  // would fail here.
  const std::string family = "# TYPE korvane_relay_slot_received_bytes_total counter\n"
                             "korvane_relay_slot_received_bytes_total{slot=\"5\",state=\"current\"} 100\n"
                             "korvane_relay_slot_received_bytes_total{slot=\"5\",state=\"pending\"} 9\n";
  EXPECT_NE(text.find(family), std::string::npos) << text;
  EXPECT_NE(text.find("korvane_relay_slot_links{slot=\"5\",state=\"current\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE korvane_relay_slot_reorder_held gauge\n"
                      "korvane_relay_slot_reorder_held{slot=\"5\",state=\"current\"} 7\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane
