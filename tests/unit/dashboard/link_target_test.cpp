// The link test's destination: every accepted form and every refusal.
#include <gtest/gtest.h>

#include "dashboard/link_target.h"

namespace korvane {
namespace {

TEST(LinkTestTargetTest, Accepted) {
  struct Case {
    std::string input;
    std::string target;
  };
  const Case cases[] = {
      {"example.com", "example.com:443"},
      {"  example.com \t", "example.com:443"},
      {"example.com:8080", "example.com:8080"},
      {"example.com:0080", "example.com:80"},
      {"192.0.2.1", "192.0.2.1:443"},
      {"192.0.2.1:22", "192.0.2.1:22"},
      {"https://example.com", "example.com:443"},
      {"https://example.com/path?q=1#frag", "example.com:443"},
      {"http://example.com", "example.com:80"},
      {"HTTP://example.com:81/x", "example.com:81"},
      {"http://example.com:/", "example.com:80"},
      {"http://[2001:db8::1]:8443/", "[2001:db8::1]:8443"},
      {"https://[::1]", "[::1]:443"},
      {"::1", "[::1]:443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:80", "[::1]:80"},
      {"::1:80", "[::1:80]:443"},
      {"2001:DB8:0:0::1", "[2001:db8::1]:443"},
      {"::", "[::]:443"},
      {"::0.1.0.128", "[::1:80]:443"},
      {"1:0:0:2:0:0:0:3", "[1:0:0:2::3]:443"},
      {"1:0:0:2:0:0:3:4", "[1::2:0:0:3:4]:443"},
      {"1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7:0]:443"},
      {"::ffff:192.0.2.9", "192.0.2.9:443"},
      {"http://b%C3%BCcher.example/", "b\xC3\xBC" "cher.example:80"},
      {std::string(296, 'a') + ".com", std::string(296, 'a') + ".com:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parseLinkTestTarget(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, c.target);
  }
}

TEST(LinkTestTargetTest, Refused) {
  const std::string enterOne = "enter one hostname, IP address, or HTTP(S) URL";
  const std::string url = "use an HTTP(S) URL without embedded credentials";
  const std::string explicitPort = "use hostname:port for a target with an explicit port";
  const std::string hostPort = "invalid hostname or TCP port";
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"", enterOne},
      {"   ", enterOne},
      {std::string(301, 'a'), enterOne},
      {"a.com\r\nHost: x", enterOne},
      {"a.com\nb.com", enterOne},
      {std::string("a.com\0", 6), enterOne},
      {"https://user:secret@example.com/", url},
      {"https://user@example.com", url},
      {"ftp://example.com", url},
      {"http://", url},
      {"http:///path", url},
      {"https://[::1", url},
      {"http://example.com:http/", url},
      {"http:example.com://", url},
      {"javascript://alert(1)", url},
      {"http://exa\tmple.com", url},
      {"http://%zz.com", url},
      {"example.com:80:90", explicitPort},
      {"a:b:c", explicitPort},
      {"example.com:0", hostPort},
      {"example.com:70000", hostPort},
      {"example.com:", hostPort},
      {"example.com:-1", hostPort},
      {"example.com:https", hostPort},
      {"example.com:99999999999999999999", hostPort},
      {":443", hostPort},
      {"bad host", hostPort},
      {"a/b", hostPort},
      {"a\\b", hostPort},
      {"http://example.com:0/", hostPort},
      {"http://a%20b.com/", url},
      {"http://a b.com/", url},
      {"http://a%5B.com/", url},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = parseLinkTestTarget(c.input);
    ASSERT_FALSE(parsed.has_value()) << *parsed;
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

}  // namespace
}  // namespace korvane
