// Chooses the packet plane for the configured mode.
#pragma once

#include <memory>

#include "relay/packet_plane.h"
#include "relay/relay_config.h"

namespace korvane {

// Echo mode is built in. Tun mode plugs in here: a plane over a TUN device
// named config.tunName, routing config.tunSubnet (see packet_plane.h for the
// contract); until it exists the relay refuses to start in that mode.
Result<std::unique_ptr<packetPlane>> makePacketPlane(const relayConfig& config);

}  // namespace korvane
