/*
 * Checks what the client makes of the version host's replies. judgeVersionDocument turns a body
 * and the host name into a verdict holding an optional error and a record, and the first two tests
 * compare both, so an error does not by itself mean an empty record. versionRedirectPath turns a
 * redirect location into a path on that host or an error. The tests work on strings alone, without
 * a network, and share just the two constants below.
 */
#include "app/version_document.h"

#include <gtest/gtest.h>

#include <string>

#include "app/version_redirect.h"

namespace korvane {
namespace {

const std::string kHost = "versions.korvane.test";
// Must stay kHost as https with the closing slash: it is the link a record gets when the
// document's url is absent, empty or outside this root.
const std::string kRoot = "https://versions.korvane.test/";

// The client's own version is not an argument, yet the rows expect 3.2.0 in the messages, so these
// rows have to change together with it.
TEST(VersionDocumentTest, VerdictOnDocuments) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;  // "" = passes
    // A version mismatch still fills the record, with the link already repaired. Without a usable
    // version the record stays default, even if the url was good.
    officialVersion record;
  } rows[] = {
      {"trimmed version passes, link kept", R"({"version": " 3.2.0\t", "url": "https://versions.korvane.test/dl/3.2.0", "message": "ok"})",
       "", {"3.2.0", "https://versions.korvane.test/dl/3.2.0", "ok"}},
      {"keys in any case; the last of equal keys wins", R"({"VERSION": "1.0", "Version": "3.2.0", "Url": "", "MESSAGE": "m"})",
       "", {"3.2.0", kRoot, "m"}},
      {"unknown keys and nested look-alikes ignored", R"({"extra": {"version": "9"}, "list": [{"url": 1}], "version": "3.2.0"})",
       "", {"3.2.0", kRoot, ""}},
      {"text after the first value is not read", R"({"version": "3.2.0"} trailing {"version": "9"})",
       "", {"3.2.0", kRoot, ""}},
      {"newer version blocks, foreign link repaired", R"({"version": "3.2.1", "url": "https://elsewhere.example/x"})",
       "client version 3.2.0 is not the required version 3.2.1", {"3.2.1", kRoot, ""}},
      {"older version blocks too", R"({"version": "3.1.9", "url": "https://versions.korvane.test/old"})",
       "client version 3.2.0 is not the required version 3.1.9", {"3.1.9", "https://versions.korvane.test/old", ""}},
      // The root needs its slash: a look-alike host is not the publisher's site.
      {"look-alike host repaired", R"({"version": "4", "url": "https://versions.korvane.test.evil.example/"})",
       "client version 3.2.0 is not the required version 4", {"4", kRoot, ""}},
      {"plain http link repaired", R"({"version": "4", "url": "http://versions.korvane.test/"})",
       "client version 3.2.0 is not the required version 4", {"4", kRoot, ""}},
      {"empty version", R"({"version": "  ", "url": "https://versions.korvane.test/x"})",
       "versions.korvane.test did not publish a required client version", {}},
      {"no version key", R"({"url": "https://versions.korvane.test/x"})",
       "versions.korvane.test did not publish a required client version", {}},
      {"null version", R"({"version": null})",
       "versions.korvane.test did not publish a required client version", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const versionGateResult verdict = judgeVersionDocument(row.body, kHost);
    if (row.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when an error
      // exists to dereference.
      EXPECT_FALSE(verdict.error.has_value()) << verdict.error->text();
    } else {
      ASSERT_TRUE(verdict.error.has_value());
      EXPECT_EQ(verdict.error->text(), row.error);
    }
    EXPECT_EQ(verdict.record, row.record);
  }
}

TEST(VersionDocumentTest, UndecodableDocumentsNameTheHost) {
  // Valid JSON as a whole, but its closing quote comes after 33 + 20,000 characters, past the
  // 16,384 that are read, so the decoder meets an unterminated string.
  const std::string cut = R"({"version": "3.2.0", "message": ")" + std::string(20'000, 'x') + R"("})";
  const std::string padded = R"({"version": "3.2.0"})" + std::string(20'000, ' ');
  // A value of the wrong type spoils the whole document: the number 3.2 is undecodable, whereas a
  // null version above counts as unpublished, and an object as url fails despite a good version.
  for (const std::string& body :
       {std::string(), std::string("not json"), std::string(R"(["3.2.0"])"),
        std::string(R"("3.2.0")"), std::string(R"({"version": 3.2})"),
        std::string(R"({"url": {"href": "x"}, "version": "3.2.0"})"), std::string(R"({"version": "3.2.0")"),
        cut}) {
    SCOPED_TRACE(body.substr(0, 60));
    const versionGateResult verdict = judgeVersionDocument(body, kHost);
    ASSERT_TRUE(verdict.error.has_value());
    EXPECT_TRUE(verdict.error->text().starts_with("invalid version metadata from versions.korvane.test: "))
        << verdict.error->text();
    EXPECT_GT(verdict.error->text().size(), std::string("invalid version metadata from versions.korvane.test: ").size());
    EXPECT_LT(verdict.error->text().size(), 300u) << "the body is not echoed into the message";
    // Nothing decoded before the failure may leak out: the row with the object url carries version
    // 3.2.0, yet its record stays default.
    EXPECT_EQ(verdict.record, officialVersion{});
  }
  // Only the first 16 KiB are read: a complete document followed by padding passes.
  EXPECT_FALSE(judgeVersionDocument(padded, kHost).error.has_value());
}

TEST(VersionRedirectTest, OnlyHttpsOnTheVersionHostIsFollowed) {
  struct Row {
    std::string location;
    // Empty can stand for refusal because an accepted path has at least its slash: a bare host
    // gives "/". The scheme matches in any case but the host only exactly, and even the default
    // port 443 is refused when written out.
    std::string path;  // "" = refused as outside
  } rows[] = {
      {"https://versions.korvane.test/v2/client-version.json", "/v2/client-version.json"},
      {"HTTPS://versions.korvane.test/a?b=c#frag", "/a?b=c"},
      {"https://versions.korvane.test", "/"},
      {"https://user@versions.korvane.test/a", "/a"},
      {"//versions.korvane.test/x/../y", "/y"},
      {"/moved.json", "/moved.json"},
      {"moved.json", "/moved.json"},
      {"../../a/./b/", "/a/b/"},
      {"?v=2", "/client-version.json?v=2"},
      {"http://versions.korvane.test/client-version.json", ""},
      {"https://elsewhere.example/client-version.json", ""},
      {"https://versions.korvane.test:443/client-version.json", ""},
      {"https://versions.korvane.test:8443/client-version.json", ""},
      {"https://VERSIONS.korvane.test/client-version.json", ""},
      {"https://versions.korvane.test.evil.example/", ""},
      {"//elsewhere.example/x", ""},
      {"ftp://versions.korvane.test/", ""},
      {"https:/client-version.json", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.location);
    // Relative locations resolve against the second argument: "?v=2" keeps its file name, while
    // "moved.json" replaces it.
    auto next = versionRedirectPath(row.location, "/client-version.json", kHost);
    if (row.path.empty()) {
      ASSERT_FALSE(next.has_value()) << *next;
      EXPECT_EQ(next.error().text(), "version endpoint redirected outside versions.korvane.test");
    } else {
      ASSERT_TRUE(next.has_value()) << next.error().text();
      EXPECT_EQ(*next, row.path);
    }
  }
  // These stay on the host, so they get a different error from the refusals above. A raw space or
  // line break would split the request line if the path were sent as it is.
  for (const std::string& bad : {std::string("/a b"), std::string("/a\r\nX-Injected: 1"),
                                std::string("/caf\xc3\xa9")}) {
    auto next = versionRedirectPath(bad, "/client-version.json", kHost);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().text(), "version endpoint sent an unusable redirect");
  }
}

}  // namespace
}  // namespace korvane
