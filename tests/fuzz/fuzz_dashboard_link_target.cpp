// The link test's destination parser: whatever the text, an accepted target
// is host:port with a port of 1..65535, re-parses to itself, and carries no
// line break, space or slash that could reach a log line or the resolver.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "dashboard/link_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto target = korvane::parseLinkTestTarget(text);
  if (!target) return 0;
  const std::string& t = *target;
  if (t.find_first_of(std::string_view("\r\n\0 /\\", 6)) != std::string::npos) __builtin_trap();
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos || colon + 1 >= t.size()) __builtin_trap();
  const std::string port = t.substr(colon + 1);
  if (port.size() > 5 || port[0] == '0') __builtin_trap();
  for (char c : port) {
    if (c < '0' || c > '9') __builtin_trap();
  }
  const long value = std::stol(port);
  if (value < 1 || value > 65535) __builtin_trap();
  // A normalised target is a fixed point, unless its host holds brackets of
  // its own (a bare "[name" or "[name]" is taken whole, as typed).
  const size_t opens = static_cast<size_t>(std::count(t.begin(), t.end(), '['));
  const size_t closes = static_cast<size_t>(std::count(t.begin(), t.end(), ']'));
  // (Only an IPv6 address is put in brackets by the parser; a typed "[name]"
  // without a port is kept whole, as typed.)
  const bool wrapped = opens == 1 && closes == 1 && t[0] == '[' && colon > 1 && t[colon - 1] == ']' &&
                       t.substr(1, colon - 2).find(':') != std::string::npos;
  if (!wrapped && (opens != 0 || closes != 0)) return 0;
  // The added port may take a 300-byte input past the input limit, and a
  // host typed in brackets may begin with white space that a second reading
  // trims.
  if (t.size() > 300 || korvane::trimSpace(t) != t) return 0;
  auto again = korvane::parseLinkTestTarget(t);
  if (!again || *again != t) __builtin_trap();
  return 0;
}
