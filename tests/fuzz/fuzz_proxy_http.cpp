// The HTTP proxy request parser over arbitrary client bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A small limit so the fuzzer reaches the oversized-head path too.
  const size_t limit = size > 0 && (data[0] & 1) ? 256 : korvane::kMaxRequestHead;
  const korvane::httpRequest request = korvane::parseHttpRequest(bytes, limit);
  using kind = korvane::httpRequest::kind;
  if (request.consumed > size) __builtin_trap();
  if (request.what == kind::needMore && size >= limit) __builtin_trap();
  if (request.what == kind::connect || request.what == kind::forward) {
    if (request.target.find(':') == std::string::npos) __builtin_trap();
    if (request.consumed > limit) __builtin_trap();
  }
  if (request.what == kind::forward) {
    const std::string_view head = request.head;
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") __builtin_trap();
    // The rewritten head never carries a bare line break of the client's.
    for (size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) __builtin_trap();
    }
  }
  return 0;
}
