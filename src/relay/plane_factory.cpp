/*
 * Builds the plane that matches the configured mode and gives the caller ownership; starting it is
 * a separate step.
 */
#include "relay/plane_factory.h"

#include "relay/echo_plane.h"
#ifdef __linux__
#include "relay/linux/tun_plane.h"
#endif

namespace korvane {

Result<std::unique_ptr<packetPlane>> makePacketPlane(const relayConfig& config) {
  switch (config.mode) {
    case relayMode::echo:
      return std::unique_ptr<packetPlane>(std::make_unique<echoPlane>());
    case relayMode::tun:
#ifdef __linux__
      return std::unique_ptr<packetPlane>(std::make_unique<tunPlane>(config.tunName, config.tunSubnet));
#else
      // Leaves the switch for the shared failure below, so other hosts get an error instead of a
      // plane.
      break;
#endif
  }
  return fail("tun mode needs a Linux host; run with -mode echo");
}

}  // namespace korvane
