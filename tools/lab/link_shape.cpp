/*
 * Reads and writes link settings as text, both as key=value pairs and as comma lists with one
 * value per link. All numbers pass through parseNonNegative, and applyAssignment adds the upper
 * bounds per key. formatShape produces the pairs that applyAssignments accepts once they are split
 * at the spaces, so settings survive the trip through text.
 */
#include "link_shape.h"

#include <charconv>
#include <cmath>

#include "common/strings.h"

namespace korvane::lab {

namespace {

// Shortest text that reads back to the same value (parseNonNegative takes the
// exponent form too).
std::string formatNumber(double value) { return fmt::format("{}", value); }

}  // namespace

Result<double> parseNonNegative(std::string_view text) {
  if (text.empty() || text.size() > 32) return failf("invalid number \"{}\"", text);
  double value = 0;
  // from_chars ignores the locale and skips no leading spaces. It stops at the first character
  // that doesn't fit, so the end is compared to reject text such as "12ms". It also accepts "inf"
  // and "nan", which the isfinite test turns away.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
      value < 0) {
    return failf("invalid number \"{}\"", text);
  }
  return value;
}

Result<void> applyAssignment(LinkShape& shape, std::string_view assignment) {
  auto eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    return failf("expected key=value, got \"{}\"", assignment);
  }
  std::string_view key = assignment.substr(0, eq);
  std::string_view text = assignment.substr(eq + 1);
  if (key == "reorder") {
    std::string lower = toLowerAscii(text);
    if (lower == "on" || lower == "1" || lower == "true") {
      shape.reorder = true;
    } else if (lower == "off" || lower == "0" || lower == "false") {
      shape.reorder = false;
    } else {
      return failf("reorder takes on or off, got \"{}\"", text);
    }
    return {};
  }
  // The number is parsed before the key is looked up, so an unknown key with a bad number reports
  // the number. Each field is written only after its bound has been checked.
  auto value = parseNonNegative(text);
  if (!value) return wrapFail(fmt::format("{}: %w", key), value.error());
  if (key == "rate") {
    if (*value > kMaxRateMbit) return failf("rate above {} Mbit/s", kMaxRateMbit);
    shape.rateMbit = *value;
  } else if (key == "delay") {
    if (*value > kMaxDelayMs) return failf("delay above {} ms", kMaxDelayMs);
    shape.delayMs = *value;
  } else if (key == "jitter") {
    if (*value > kMaxDelayMs) return failf("jitter above {} ms", kMaxDelayMs);
    shape.jitterMs = *value;
  } else if (key == "loss") {
    if (*value > 100) return fail("loss above 100%");
    shape.lossPct = *value;
  } else {
    return failf("unknown setting \"{}\" (rate, delay, jitter, loss, reorder)", key);
  }
  return {};
}

Result<void> applyAssignments(LinkShape& shape, const std::vector<std::string>& assignments) {
  // Works on a copy, so "rate=20" followed by "loss=150" leaves the rate as it was. If a key
  // occurs twice, the last one wins.
  LinkShape next = shape;
  for (const auto& assignment : assignments) {
    if (auto ok = applyAssignment(next, assignment); !ok) return ok;
  }
  shape = next;
  return {};
}

std::string formatShape(const LinkShape& shape) {
  return fmt::format("rate={} delay={} jitter={} loss={} reorder={}", formatNumber(shape.rateMbit),
                     formatNumber(shape.delayMs), formatNumber(shape.jitterMs),
                     formatNumber(shape.lossPct), shape.reorder ? "on" : "off");
}

// With three links, "20" becomes 20, 20, 20, while "10,20" is an error. Upper bounds aren't
// checked here, only that each item is a finite, non-negative number.
Result<std::vector<double>> parsePerLinkList(std::string_view text, int links) {
  std::vector<double> values;
  for (const auto& item : splitString(text, ',')) {
    auto value = parseNonNegative(trimSpace(item));
    if (!value) return fail(value.error());
    values.push_back(*value);
  }
  if (values.size() == 1) return std::vector<double>(static_cast<size_t>(links), values[0]);
  if (values.size() != static_cast<size_t>(links)) {
    return failf("\"{}\" has {} values for {} links (give one value or one per link)", text,
                 values.size(), links);
  }
  return values;
}

}  // namespace korvane::lab
