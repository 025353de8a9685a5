// The stop endpoint's body and the JSON value scanner under it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dashboard/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto value = korvane::firstJsonValue(body);
  if (value) {
    // The value is a piece of the body itself.
    if (value->data() < body.data() || value->data() + value->size() > body.data() + body.size()) {
      __builtin_trap();
    }
  }
  auto closeApp = korvane::decodeStopBody(body);
  if (closeApp && size > korvane::kStopBodyLimit) __builtin_trap();
  return 0;
}
