/*
 * Resolves a redirect's Location to a path on the same host. The characters are checked first, the
 * fragment is dropped, and any scheme and host are compared and stripped. What is left is resolved
 * against the current path. Only a path and query come back, so the caller's host does not change.
 */
#include "app/version_redirect.h"

#include <vector>

#include "common/strings.h"

namespace korvane {

namespace {

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The scheme of an absolute reference ("" for a relative one).
std::string_view schemeOf(std::string_view ref) {
  const auto colon = ref.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  // A colon further along does not make a scheme: in "a/b:c" the slash fails the test and the
  // reference stays relative.
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(ref[i], i == 0)) return {};
  }
  return ref.substr(0, colon);
}

// Removes "." and ".." segments from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 1;  // after the leading '/'
  bool endsAsFolder = false;
  // The `<=` lets a trailing slash yield a last empty segment, so "/a/" comes out as "/a/" and not
  // "/a".
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view segment = path.substr(start, slash - start);
    endsAsFolder = false;
    if (segment == ".") {
      endsAsFolder = true;
    } else if (segment == "..") {
      // A ".." above the root is dropped: "/../x" gives "/x".
      if (!kept.empty()) kept.pop_back();
      endsAsFolder = true;
    } else {
      kept.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& segment : kept) {
    out += '/';
    out += segment;
  }
  // A path ending in a dot segment names a folder and keeps its slash: "/a/b/.." gives "/a/".
  if (out.empty() || endsAsFolder) out += '/';
  return out;
}

// Path and query of a path-relative reference, merged with the folder of the
// current path.
std::string mergePath(std::string_view ref, std::string_view currentPath) {
  // The query goes first, since a slash in it would be taken for the folder's end.
  // "/v/d.json?x=a/b" with "n.json" gives "/v/n.json".
  const std::string_view currentOnly = currentPath.substr(0, currentPath.find('?'));
  const auto lastSlash = currentOnly.rfind('/');
  const std::string folder =
      lastSlash == std::string_view::npos ? "/" : std::string(currentOnly.substr(0, lastSlash + 1));
  return folder + std::string(ref);
}

std::string normalise(std::string_view pathAndQuery) {
  const auto question = pathAndQuery.find('?');
  const std::string_view path = pathAndQuery.substr(0, question);
  std::string out = removeDotSegments(path.empty() ? std::string_view("/") : path);
  // The query is appended untouched, as dots in it are not path segments.
  if (question != std::string_view::npos) out += pathAndQuery.substr(question);
  return out;
}

}  // namespace

Result<std::string> versionRedirectPath(std::string_view location, std::string_view currentPath,
                                        const std::string& host) {
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f) return fail("version endpoint sent an unusable redirect");
  }
  const Error outside("version endpoint redirected outside " + host);
  std::string_view ref = location.substr(0, location.find('#'));

  const std::string_view scheme = schemeOf(ref);
  if (!scheme.empty()) {
    if (toLowerAscii(scheme) != "https") return std::unexpected(outside);
    ref.remove_prefix(scheme.size() + 1);
    if (!startsWith(ref, "//")) return std::unexpected(outside);
  }
  // Also taken by a reference without a scheme that starts with "//", which names a host all the
  // same.
  if (startsWith(ref, "//")) {
    ref.remove_prefix(2);
    const auto authorityEnd = ref.find_first_of("/?");
    std::string_view authority = ref.substr(0, authorityEnd);
    // The last '@' counts, so of "a@b@host" only "host" is compared.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);  // user information is never sent
    }
    if (authority != host) return std::unexpected(outside);
    ref = authorityEnd == std::string_view::npos ? std::string_view() : ref.substr(authorityEnd);
    return normalise(startsWith(ref, "?") ? "/" + std::string(ref) : std::string(ref));
  }
  // An empty reference, or a fragment alone, requests the current path again; the caller's
  // redirect limit ends such a loop.
  if (ref.empty()) return std::string(currentPath);
  if (startsWith(ref, "/")) return normalise(ref);
  // A bare query replaces the current one: "/d.json?a=1" with "?b=2" gives "/d.json?b=2".
  if (startsWith(ref, "?")) {
    return std::string(currentPath.substr(0, currentPath.find('?'))) + std::string(ref);
  }
  return normalise(mergePath(ref, currentPath));
}

}  // namespace korvane
