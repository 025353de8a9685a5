// The SOCKS5 greeting and request parsers over arbitrary client bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "proxy/socks_request.h"

// Hands the request parser what follows a complete greeting, or the whole input when there is
// none, and traps if either parser claims more bytes than it got.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto greeting = korvane::socksGreetingLength(bytes);
  if (greeting && *greeting > size) __builtin_trap();
  const std::string_view rest = greeting ? bytes.substr(*greeting) : bytes;
  auto request = korvane::parseSocksRequest(rest);
  if (request) {
    if (request->consumed > rest.size()) __builtin_trap();
    const uint8_t code = request->code;
    if (code != korvane::kSocksSucceeded && code != korvane::kSocksCommandNotSupported &&
        code != korvane::kSocksAddressTypeNotSupported) {
      __builtin_trap();
    }
    // Equal sides trap, so a target must be present exactly when the code is success; a refusal
    // carrying a target fails too.
    if ((code == korvane::kSocksSucceeded) == request->target.empty()) __builtin_trap();
  }
  return 0;
}
