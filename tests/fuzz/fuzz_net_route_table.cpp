// Readers of routing-table text (/proc/net/route and `ip route show` output)
// on arbitrary input: every gateway they return must be a dotted IPv4 text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/adapter_facts.h"
#include "net/ip_commands.h"
#include "net/net_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [iface, gateway] : korvane::defaultGateways(text)) {
    if (iface.empty() || !korvane::isIPv4Text(gateway)) std::abort();
  }
  (void)korvane::ipcmd::hostRouteListed(text, "192.168.1.1");
  return 0;
}
