/*
 * Text helpers that work byte by byte and ignore the locale; bytes outside ASCII pass through
 * unchanged. trimSpace returns a view into the caller's text, which must outlive it, while the
 * splitting and formatting helpers return strings of their own.
 */
#include "common/strings.h"

#include <charconv>

#include <fmt/format.h>

namespace korvane {

namespace {
// Unlike std::isspace this does not depend on the locale and accepts negative char values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> splitString(std::string_view text, char sep) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, at - start));
    // May equal the text's size after a trailing separator; the next round then adds an empty
    // piece, so "a,,b," gives "a", "", "b", "".
    start = at + 1;
  }
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding keeps the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool containsText(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string goList(const std::vector<std::string>& items) {
  // An empty list gives "[]".
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

std::string formatFixed1(double value) { return fmt::format("{:.1f}", value); }

bool parseInt64(std::string_view text, long long& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars accepts a leading '-' but no '+', so the plus is skipped by hand. Without the check
  // for a following '-', "+-5" would parse as -5.
  if (*first == '+') {
    ++first;
    if (first != last && *first == '-') return false;
  }
  auto [ptr, ec] = std::from_chars(first, last, out);
  // `ptr == last` rejects trailing text. For "12x" `out` has already become 12, so callers must
  // not use it after false; on overflow it stays untouched.
  return ec == std::errc() && ptr == last && first != last;
}

}  // namespace korvane
