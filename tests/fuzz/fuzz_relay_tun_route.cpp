// Tun mode's addressing on arbitrary bytes: the packet reader's slot rule on
// whatever the device hands over, and the subnet flag's parser; a parsed
// subnet must hold the relay's address and every client address.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "relay/tun_route.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tunSubnet kDefault = *parseTunSubnet("10.77.0.0/24");
  std::span<const uint8_t> packet(data, size);
  if (auto slot = slotForPacket(packet, kDefault)) {
    if (*slot < 2 || *slot > 254 || size < 20 || data[19] != *slot) std::abort();
  }
  auto subnet = parseTunSubnet(std::string_view(reinterpret_cast<const char*>(data), size));
  if (subnet) {
    constexpr uint32_t kClients = (10u << 24) | (77u << 16);
    if (!subnet->contains(kClients | 2) || !subnet->contains(kClients | 254)) std::abort();
    if (subnet->relayAddressWithPrefix().empty()) std::abort();
    (void)slotForPacket(packet, *subnet);
  }
  return 0;
}
