#include "relay/plane_factory.h"

#include "relay/echo_plane.h"

namespace korvane {

Result<std::unique_ptr<packetPlane>> makePacketPlane(const relayConfig& config) {
  switch (config.mode) {
    case relayMode::echo:
      return std::unique_ptr<packetPlane>(std::make_unique<echoPlane>());
    case relayMode::tun:
      break;
  }
  return fail("tun mode is not available in this build yet; run with -mode echo");
}

}  // namespace korvane
