/*
 * Feeds raw request bytes to the proxy's parser and checks its decision: open a tunnel, forward a
 * rewritten head, refuse, or wait for more input. The parser is called afresh with the whole
 * buffer, so no state carries over between calls. Beyond the decision, the tests fix the target
 * with its default port, the rewritten head, and how many bytes were consumed.
 */
#include "proxy/http_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

using kind = httpRequest::kind;

TEST(HttpRequest, ReplyBytesAreExact) {
  EXPECT_EQ(kHttpBadRequest.size(), 47u);
  EXPECT_EQ(kHttpBadGateway.size(), 47u);
  EXPECT_EQ(kHttpTunnelReady.size(), 39u);
}

TEST(HttpRequest, DecidesEachHeadAsTheProxyMust) {
  struct row {
    const char* name;
    std::string input;
    kind what;
    std::string target;
    std::string head;  // forward only
  };
  // The default port is 443 for CONNECT and 80 for a forwarded URL. A forwarded head gets the path
  // in place of the full URL, loses its own connection headers and ends with Connection: close. A
  // line without a version is sent on as HTTP/1.1, and bare line feeds are accepted as line ends.
  // Anything that is neither CONNECT nor an absolute http URL is a bad request.
  const std::vector<row> rows = {
      {"connect without port gets 443", "CONNECT 192.0.2.10 HTTP/1.1\r\nHost: x\r\n\r\n", kind::connect,
       "192.0.2.10:443", ""},
      {"lower-case connect with port, HTTP/1.0", "connect 192.0.2.10:8443 HTTP/1.0\r\n\r\n", kind::connect,
       "192.0.2.10:8443", ""},
      {"absolute URL without path or port", "GET http://192.0.2.10 HTTP/1.1\r\nHost: 192.0.2.10\r\n\r\n",
       kind::forward, "192.0.2.10:80", "GET / HTTP/1.1\r\nHost: 192.0.2.10\r\nConnection: close\r\n\r\n"},
      {"two-field line with port, path and query", "GET http://192.0.2.10:8080/a?b=1\r\n\r\n", kind::forward,
       "192.0.2.10:8080", "GET /a?b=1 HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"hop-by-hop lines removed, the rest kept in order",
       "POST http://h/x HTTP/1.1\r\nA: 1\r\nProxy-Connection: keep-alive\r\nconnection: x\r\nB: 2\r\n"
       "KEEP-ALIVE: 5\r\nContent-Length: 3\r\n\r\n",
       kind::forward, "h:80", "POST /x HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"scheme in upper case, fragment and fields after the third dropped",
       "GET HTTP://h:81/p#frag HTTP/1.0 extra\n\n", kind::forward, "h:81", "GET /p HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"user info is not part of the host", "GET http://u:p@h/ HTTP/1.1\r\n\r\n", kind::forward, "h:80",
       "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"unsafe path characters are escaped, valid escapes kept", "GET http://h/a\"<b%20c HTTP/1.1\r\n\r\n",
       kind::forward, "h:80", "GET /a%22%3Cb%20c HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"secure scheme without CONNECT", "GET https://192.0.2.10/ HTTP/1.1\r\n\r\n", kind::badRequest, "", ""},
      {"origin-form path", "GET /index.html HTTP/1.1\r\n\r\n", kind::badRequest, "", ""},
      {"a single word", "GET\r\n", kind::badRequest, "", ""},
      {"an empty line", "\r\n", kind::badRequest, "", ""},
      {"no host", "GET http:///x HTTP/1.1\r\n\r\n", kind::badRequest, "", ""},
      {"port not a number", "GET http://h:8x/ HTTP/1.1\r\n\r\n", kind::badRequest, "", ""},
      {"broken escape", "GET http://h/%zz HTTP/1.1\r\n\r\n", kind::badRequest, "", ""},
      {"request line incomplete", "GET http://h/ HTTP/1.1", kind::needMore, "", ""},
      {"headers incomplete", "CONNECT h:1 HTTP/1.1\r\nHost: h\r\n", kind::needMore, "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const httpRequest got = parseHttpRequest(r.input);
    EXPECT_EQ(got.what, r.what);
    EXPECT_EQ(got.target, r.target);
    if (r.what == kind::forward) {
      EXPECT_EQ(got.head, r.head);
    }
  }
}

TEST(HttpRequest, TheHeadEndsAtTheBlankLineAndLeavesTheBodyToTheRelay) {
  const std::string head = "POST http://h/u HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const httpRequest got = parseHttpRequest(head + "body");
  ASSERT_EQ(got.what, kind::forward);
  // Consumed stops right after the blank line, so the four body bytes stay in the buffer for the
  // caller to pass on.
  EXPECT_EQ(got.consumed, head.size());

  const std::string tunnel = "CONNECT h:443 HTTP/1.1\r\n\r\n";
  // A client may send its first tunnel bytes together with the CONNECT. They belong to the tunnel
  // and must not count as consumed.
  const std::string hello = "\x16\x03\x01\x02\x00";
  const httpRequest connect = parseHttpRequest(tunnel + hello);
  ASSERT_EQ(connect.what, kind::connect);
  EXPECT_EQ(connect.consumed, tunnel.size());
}

TEST(HttpRequest, AHeadBeyondTheLimitIsRefusedRatherThanBufferedForever) {
  // The head has no blank line yet: 24 bytes plus eight fillers of 22 make 200, well over the
  // limit of 128.
  std::string head = "GET http://h/ HTTP/1.1\r\n";
  while (head.size() < 200) head += "X-Filler: 0123456789\r\n";
  EXPECT_EQ(parseHttpRequest(head, 128).what, kind::headTooLarge);
  // The limit is reached at 128 unfinished bytes, while 127 may still wait for more. This holds
  // even when the request line itself has not ended.
  EXPECT_EQ(parseHttpRequest(std::string(128, 'G'), 128).what, kind::headTooLarge);
  EXPECT_EQ(parseHttpRequest(std::string(127, 'G'), 128).what, kind::needMore);
  // A complete head within the limit is decided whatever follows it.
  EXPECT_EQ(parseHttpRequest("GET http://h/ HTTP/1.1\r\n\r\n" + std::string(500, 'b'), 128).what, kind::forward);
}

}  // namespace
}  // namespace korvane
