// The required-version gate over real TLS against a local site whose
// certificate comes from a test authority the gate is told to trust.
#include "app/version_gate.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "testing/version_site.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using testing::kTestVersionHost;

// A TCP port on 127.0.0.1 that accepts connections into its backlog and never
// answers, or (listening false) a port where nothing listens.
class rawPort {
 public:
  // The port number is stored only after bind and getsockname have succeeded, so port() stays 0 on
  // failure, which run() checks for. When listening, the socket stays open and the kernel
  // completes TCP connections without any accept call, so a client connects and then waits for a
  // TLS answer that does not come. Otherwise the socket is closed at once and a connection attempt
  // finds nobody there.
  explicit rawPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    if (listening) {
      if (::listen(fd_, 4) != 0) port_ = 0;
    } else {
      ::close(fd_);
      // Keeps the destructor from closing the same descriptor number a second time, when it might
      // already belong to another file or socket.
      fd_ = -1;
    }
  }
  ~rawPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The first three kinds run a TLS site and differ only in the certificate it presents; the last
// two use a bare rawPort that speaks no TLS at all.
enum class siteKind { kTrusted, kUntrustedAuthority, kOtherName, kSilent, kNothingListening };

// One site behaviour and the verdict expected for it. routes may stay empty for the kinds that run
// no site. AnswersOfTheVersionSite compares error as a prefix, so rows whose message ends in
// variable detail stop at the colon or just before the port number.
struct gateCase {
  const char* name;
  siteKind kind = siteKind::kTrusted;
  std::function<void(testing::VersionSite&)> routes;
  std::string error;  // "" = the gate lets the client run
  std::string url;    // the record's download link afterwards
};

// Begins the errors of an exchange that did not complete: connection, certificate, redirect or
// deadline. A final answer with a bad status or unusable content is reported without it.
const std::string kPrefix = std::string("could not verify required version at ") + kTestVersionHost + ": ";
// The link expected in the record when the published one points to a foreign host.
const std::string kRoot = std::string("https://") + kTestVersionHost + "/";

class VersionGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.valid());
    ASSERT_TRUE(authority_.writePem(dir_.path() / "ca.pem"));
  }

  // The site or raw port lives only inside this call, so the check has to finish before it
  // returns. userAgent_ is updated only when a TLS site ran; the raw port kinds leave the value of
  // an earlier call in place.
  versionGateResult run(const gateCase& c) {
    testing::serverCertificate leaf;
    switch (c.kind) {
      case siteKind::kUntrustedAuthority: leaf = stranger_.issue(kTestVersionHost); break;
      case siteKind::kOtherName: leaf = authority_.issue("other.korvane.test"); break;
      default: leaf = authority_.issue(kTestVersionHost); break;
    }
    if (c.kind == siteKind::kSilent || c.kind == siteKind::kNothingListening) {
      rawPort port(c.kind == siteKind::kSilent);
      EXPECT_NE(port.port(), 0);
      return checkOfficialVersionAt(testing::localVersionEndpoint(port.port(), dir_.path() / "ca.pem"));
    }
    testing::VersionSite site(leaf.cert.get(), leaf.key.get());
    EXPECT_TRUE(site.started());
    // The routes are added to a site that is already running, but before the check, so the first
    // request finds them.
    if (c.routes) c.routes(site);
    auto verdict = checkOfficialVersionAt(testing::localVersionEndpoint(site.port(), dir_.path() / "ca.pem"));
    userAgent_ = site.lastUserAgent();
    return verdict;
  }

  testing::TempDir dir_;
  testing::TestCA authority_{"KorVane Test Authority"};
  // This authority's certificate is not written to ca.pem, so a leaf it issues has the right host
  // name but no chain to a trusted root.
  testing::TestCA stranger_{"Someone Else's Authority"};
  std::string userAgent_;
};

// from is a pattern, so "/.*" also matches the redirect's own target and gives a loop. The target
// is captured by value because the handler runs after this function has returned.
void redirectTo(testing::VersionSite& site, const std::string& from, const std::string& to) {
  site.routes().Get(from, [to](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(to, 302);
  });
}

TEST_F(VersionGateTest, AnswersOfTheVersionSite) {
  const std::string current = R"({"version": " 3.2.0 ", "url": "https://versions.korvane.test/download"})";
  const gateCase cases[] = {
      {"required version with spaces around it passes",
       siteKind::kTrusted, [&](auto& site) { site.routes().Get("/client-version.json", site.document(current)); },
       "", "https://versions.korvane.test/download"},
      {"another version blocks, with the foreign link repaired", siteKind::kTrusted,
       [](auto& site) {
         // The client is 3.2.0, so 3.2.1 blocks it. The link names mirror.example rather than the
         // version host, so the record must carry kRoot instead.
         site.routes().Get("/client-version.json",
                           site.document(R"({"version": "3.2.1", "url": "https://mirror.example/k.deb"})"));
       },
       "client version 3.2.0 is not the required version 3.2.1", kRoot},
      {"empty version", siteKind::kTrusted,
       [](auto& site) { site.routes().Get("/client-version.json", site.document(R"({"version": ""})")); },
       "versions.korvane.test did not publish a required client version", ""},
      {"service unavailable", siteKind::kTrusted,
       [](auto& site) {
         site.routes().Get("/client-version.json", [](const httplib::Request&, httplib::Response& response) {
           response.status = 503;
           response.set_content("down for maintenance", "text/plain");
         });
       },
       "versions.korvane.test version check returned HTTP 503 Service Unavailable", ""},
      {"redirect within the site over https is followed", siteKind::kTrusted,
       [&](auto& site) {
         // The target names no port although the site listens on a local one, so this row passes
         // only if the gate sends the second request to the local site too.
         redirectTo(site, "/client-version.json", "https://versions.korvane.test/v2/client-version.json");
         site.routes().Get("/v2/client-version.json", site.document(current));
       },
       "", "https://versions.korvane.test/download"},
      {"redirect to plain http on the same host is refused", siteKind::kTrusted,
       [&](auto& site) {
         // Host and path are the same as in the row above; only the scheme differs, so that alone
         // must cause the refusal.
         redirectTo(site, "/client-version.json", "http://versions.korvane.test/v2/client-version.json");
         site.routes().Get("/v2/client-version.json", site.document(current));
       },
       kPrefix + "version endpoint redirected outside versions.korvane.test", ""},
      {"redirect to another host is refused", siteKind::kTrusted,
       [&](auto& site) {
         redirectTo(site, "/client-version.json", "https://cdn.example/client-version.json");
       },
       kPrefix + "version endpoint redirected outside versions.korvane.test", ""},
      {"endless redirects end", siteKind::kTrusted,
       [](auto& site) { redirectTo(site, R"(/.*)", "/again.json"); },
       kPrefix + "stopped after 10 redirects", ""},
      {"only the first 16 KiB are read", siteKind::kTrusted,
       [](auto& site) {
         // 16 KiB is 16,384 bytes, so the 20,000 filler characters push the version field past the
         // limit. The text is cut inside the message string and no longer parses, although the
         // complete document would name the right version.
         site.routes().Get("/client-version.json",
                           site.document(R"({"message": ")" + std::string(20'000, 'x') + R"(", "version": "3.2.0"})"));
       },
       "invalid version metadata from versions.korvane.test: ", ""},
      {"certificate from an authority the client does not trust", siteKind::kUntrustedAuthority,
       [&](auto& site) { site.routes().Get("/client-version.json", site.document(current)); },
       kPrefix + "certificate not trusted: ", ""},
      {"certificate for another name", siteKind::kOtherName,
       [&](auto& site) { site.routes().Get("/client-version.json", site.document(current)); },
       kPrefix + "certificate not trusted: ", ""},
      {"nothing listening", siteKind::kNothingListening, nullptr,
       kPrefix + "could not connect to versions.korvane.test port ", ""},
  };
  for (const gateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const versionGateResult verdict = run(c);
    if (c.error.empty()) {
      // The published version has spaces around it, so the comparison with "3.2.0" below also
      // shows that the record holds the trimmed text.
      ASSERT_FALSE(verdict.error.has_value()) << verdict.error->text();
      EXPECT_EQ(verdict.record.Version, "3.2.0");
      EXPECT_EQ(userAgent_, "KorVane-Cloud/3.2.0");
    } else {
      ASSERT_TRUE(verdict.error.has_value());
      EXPECT_TRUE(verdict.error->text().starts_with(c.error)) << verdict.error->text();
      // Whatever the site sends, the text stays short enough for a message box.
      EXPECT_LT(verdict.error->text().size(), 300u) << verdict.error->text();
    }
    // The link is checked on refusals too: a version mismatch must still give the user somewhere
    // to download from, while the other failures in the table leave it empty.
    EXPECT_EQ(verdict.record.URL, c.url);
  }
}

// The limit covers the whole exchange: an answer that keeps trickling in (each
// read well inside any per-read limit) is cut at 8 s, and so is a server that
// takes the connection and never speaks TLS.
TEST_F(VersionGateTest, EndsAtTheDeadline) {
  const gateCase trickle{
      "a 200 whose body trickles in for 30 s", siteKind::kTrusted, [](testing::VersionSite& site) {
        site.routes().Get("/client-version.json", [&site](const httplib::Request&, httplib::Response& response) {
          response.set_chunked_content_provider("application/json", [&site](size_t, httplib::DataSink& sink) {
            const std::string head = R"({"version": "3.2.0", "message": ")";
            if (!sink.write(head.data(), head.size())) return false;
            // 60 single bytes at 500 ms apart would take 30 s, so only about 16 of them are due
            // before the 8 s limit.
            for (int i = 0; i < 60; ++i) {
              // The wait is both the pause and the way out: once the site is closing it ends early
              // and the answer is dropped, so the handler does not hold up the site for the rest
              // of the 30 s.
              if (site.closing().waitFor(500ms) || !sink.write("x", 1)) return false;
            }
            sink.write("\"}", 2);
            sink.done();
            return true;
          });
        });
      }};
  const gateCase silent{"a server that never answers", siteKind::kSilent};
  for (const gateCase& c : {trickle, silent}) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const versionGateResult verdict = run(c);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(verdict.error.has_value());
    // Both cases must give the same text, although one stalls in the body after a good status and
    // the other before TLS is set up.
    EXPECT_EQ(verdict.error->text(), kPrefix + "no answer within 8 s");
    // The lower bound, with 100 ms of slack, shows that the check waited for its limit and did not
    // fail early for some other reason. The upper side is not asserted; the time taken is recorded
    // as a test property instead.
    EXPECT_GE(took, 7900ms);
    RecordProperty(c.kind == siteKind::kSilent ? "silent_ms" : "trickle_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

// The shipped endpoint names only the host: the gate looks it up itself.
TEST_F(VersionGateTest, LooksTheHostUp) {
  // The site listens where the system's first answer for "localhost" points.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &found), 0);
  char address[NI_MAXHOST];
  // The numeric form is needed because the site is given this text as its listening address. It is
  // copied out before the address list is freed.
  ASSERT_EQ(::getnameinfo(found->ai_addr, found->ai_addrlen, address, sizeof(address), nullptr, 0,
                          NI_NUMERICHOST),
            0);
  ::freeaddrinfo(found);

  // The certificate carries the name and not the address, since the gate checks it against the
  // host it was asked for.
  auto leaf = authority_.issue("localhost");
  testing::VersionSite site(leaf.cert.get(), leaf.key.get(), address);
  ASSERT_TRUE(site.started()) << address;
  site.routes().Get("/client-version.json", site.document(R"({"version": "3.2.0"})"));
  const versionGateResult verdict = checkOfficialVersionAt(
      versionEndpoint{.host = "localhost", .port = site.port(), .caFile = (dir_.path() / "ca.pem").string()});
  EXPECT_FALSE(verdict.error.has_value()) << verdict.error->text();
  // The document has no link, so the record falls back to the root of the host, without the local
  // port.
  EXPECT_EQ(verdict.record.URL, "https://localhost/");
}

// Without a CA file the gate trusts the system's store and nothing else: the
// test authority is refused until the store (through OpenSSL's SSL_CERT_FILE)
// names it.
TEST_F(VersionGateTest, TrustsTheSystemStore) {
  auto leaf = authority_.issue(kTestVersionHost);
  testing::VersionSite site(leaf.cert.get(), leaf.key.get());
  ASSERT_TRUE(site.started());
  site.routes().Get("/client-version.json", site.document(R"({"version": "3.2.0"})"));
  // One endpoint and one site serve both checks, so the environment variable is the only
  // difference between them. The second can pass only if the store is looked up again for each
  // check.
  const versionEndpoint endpoint = testing::localVersionEndpoint(site.port(), "");  // no CA file

  const char* before = std::getenv("SSL_CERT_FILE");
  // The value is copied because the pointer from getenv may no longer be valid once the variable
  // is changed. After that, before is only tested for null, which tells an unset variable from an
  // empty one.
  const std::string saved = before != nullptr ? before : "";
  ::unsetenv("SSL_CERT_FILE");
  const versionGateResult refused = checkOfficialVersionAt(endpoint);
  ::setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
  const versionGateResult trusted = checkOfficialVersionAt(endpoint);
  // The variable is restored before the first assertion, because a failing ASSERT leaves the test
  // at once and would pass the changed store on to later tests in this process.
  if (before != nullptr) {
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }

  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(refused.error->text().starts_with(kPrefix + "certificate not trusted: ")) << refused.error->text();
  EXPECT_FALSE(trusted.error.has_value()) << trusted.error->text();
}

}  // namespace
}  // namespace korvane
