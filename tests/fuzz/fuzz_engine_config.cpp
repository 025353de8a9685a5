// The configuration file parser on arbitrary text. Whatever parses must come
// back unchanged through the file format: writing it and parsing the result
// gives the same record, and the PSK text and parse do not crash on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config_file.h"
#include "engine/config_json.h"
#include "engine/config_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = korvane::parseConfigText(text);
  (void)korvane::parseFEC(text);
  if (!parsed) return 0;
  (void)korvane::parseFEC(parsed->FEC);
  (void)korvane::validateConfig(*parsed);
  for (bool indent : {true, false}) {
    auto again = korvane::parseConfigText(korvane::marshalConfig(*parsed, indent));
    if (!again || !(*again == *parsed)) std::abort();
  }
  return 0;
}
