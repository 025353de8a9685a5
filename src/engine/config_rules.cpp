/*
 * Checks and normalises configuration values. validateConfig relies on the other two functions:
 * isKnownStrategy decides whether the strategy falls back to "auto", and parseFEC, which reads its
 * pair through scanDecimal, decides whether the FEC text is acceptable.
 */
#include "engine/config_rules.h"

#include <charconv>
#include <cstdint>

namespace korvane {

namespace {

// Reads an optionally signed decimal integer after optional spaces, the way
// the "%d" of a scanf-style reader does; false without digits or on overflow.
bool scanDecimal(std::string_view& text, int64_t& out) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\v' ||
          text[i] == '\f')) {
    ++i;
  }
  size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  // from_chars takes no '+' sign.
  size_t from = text[start] == '+' ? start + 1 : start;
  auto [ptr, ec] = std::from_chars(text.data() + from, text.data() + i, out);
  if (ec != std::errc() || ptr != text.data() + i) return false;
  // The view advances only on success, so the caller finds the rest of the text right behind the
  // number.
  text.remove_prefix(i);
  return true;
}

}  // namespace

std::pair<int, int> parseFEC(std::string_view text) {
  if (text.empty() || text == "off" || text == "0:0") return {0, 0};
  int64_t k = 0;
  int64_t p = 0;
  std::string_view rest = text;
  // Spaces are skipped before a number but not after it: "8: 2" reads as 8:2, while "8 :2" gives
  // 10:1.
  if (!scanDecimal(rest, k) || rest.empty() || rest.front() != ':') return {10, 1};
  rest.remove_prefix(1);
  if (!scanDecimal(rest, p)) return {10, 1};
  // Text after the second number is ignored. "8:2" gives (8, 2); "20:1" is well formed but out of
  // range, so it gives (0, 0).
  if (k >= 2 && k <= 16 && p >= 1 && p <= 2) return {static_cast<int>(k), static_cast<int>(p)};
  return {0, 0};
}

bool isKnownStrategy(std::string_view strategy) {
  return strategy == "auto" || strategy == "flow" || strategy == "game" || strategy == "latency";
}

Result<Config> validateConfig(Config config) {
  if (!isKnownStrategy(config.Strategy)) config.Strategy = "auto";
  if (config.Mode == "proxy") config.ProxyDirect = true;
  if (config.MTU < 1200 || config.MTU > 1472) return fail(kErrMTURange);
  if (config.Port < 1 || config.Port > 65535) return fail(kErrPortRange);
  if (config.Slot < 2 || config.Slot > 32) return fail(kErrSlotRange);
  if (config.Paths && config.Paths->size() > kMaxLinks) config.Paths->resize(kMaxLinks);
  // Off must be spelled "off" here: an empty text or "0:0" also parses to 0 and is refused.
  if (config.FEC != "off" && parseFEC(config.FEC).first == 0) return fail(kErrFEC);
  return config;
}

}  // namespace korvane
