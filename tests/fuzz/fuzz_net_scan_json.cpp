// Reader of the Windows adapter scan's JSON output on arbitrary text: it must
// return a list or an error, never crash, and classify whatever it returns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/windows/adapter_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto adapters = korvane::parseAdapterScan(text);
  if (adapters) {
    for (const auto& adapter : *adapters) {
      if (adapter.Kind.empty() || adapter.Label.empty()) std::abort();
    }
  }
  return 0;
}
