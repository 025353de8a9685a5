// The settings endpoint's body: decoding, the merge over a stored record, the
// reconnect tests and the reply map must take any bytes without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dashboard/config_request.h"
#include "dashboard/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = korvane::decodeConfigRequest(body);
  if (!request) return 0;
  korvane::Config stored;
  stored.Server = "relay.example";
  stored.PSK = "stored-secret";
  const korvane::Config next = korvane::mergeConfigRequest(stored, *request);
  (void)korvane::configNeedsRestart(stored, next);
  (void)korvane::configChangesLive(stored, next);
  // Fields the merge never takes stay as stored.
  if (next.AutoConnect != stored.AutoConnect || next.Paths != stored.Paths ||
      next.AppRules != stored.AppRules || next.ProxyPort != stored.ProxyPort) {
    __builtin_trap();
  }
  if (!request->fields.PSK.empty() ? next.PSK != request->fields.PSK : next.PSK != stored.PSK) {
    __builtin_trap();
  }
  (void)korvane::jsonText(korvane::configToMap(next));
  return 0;
}
