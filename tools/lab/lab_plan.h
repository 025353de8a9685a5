// The lab's names and addresses, derived from its id and link count alone, so
// that `down` can find everything a lab made even when its state file is gone.
//
//   client ns  kvlab-<id>-client   eth<i> 10.201.<i>.2/24 (i = 1..N)
//   router ns  kvlab-<id>-router   rl<i>  10.201.<i>.1/24, rr0 10.200.0.1/24,
//                                  kt<i>  the emulator's TUN device for link i
//   relay ns   kvlab-<id>-relay    eth0   10.200.0.2/24 (the relay address)
//
// Policy routing table of link i, in client and router: 100 + i.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::lab {

inline constexpr int kMaxLinks = 16;
inline constexpr int kDefaultLinks = 3;
inline constexpr std::string_view kDefaultLabId = "1";
inline constexpr std::string_view kStateRoot = "/run/korvane-lab";
inline constexpr std::string_view kRelayAddr = "10.200.0.2";
inline constexpr std::string_view kRouterRelaySideAddr = "10.200.0.1";

struct LinkPlan {
  int index = 0;           // 1-based
  std::string clientIf;    // in the client namespace
  std::string routerIf;    // the peer, in the router namespace
  std::string tunIf;       // the emulator's device for this link, in the router namespace
  std::string clientAddr;  // 10.201.<i>.2
  std::string gateway;     // 10.201.<i>.1, the router's address on the link
  std::string subnet;      // 10.201.<i>.0/24
  uint32_t subnetBase = 0; // 10.201.<i>.0 in host byte order
  int table = 0;           // policy routing table, 100 + i
};

struct LabPlan {
  std::string id;
  std::string clientNs, routerNs, relayNs;
  std::string relayIf = "eth0";      // in the relay namespace
  std::string routerRelayIf = "rr0"; // its peer, in the router namespace
  std::vector<LinkPlan> links;
  std::filesystem::path stateDir;    // /run/korvane-lab/<id>
  std::filesystem::path controlPath; // the emulator's control socket
  std::filesystem::path statePath;   // lab.json
  std::filesystem::path logPath;     // the emulator's log

  std::vector<std::string> namespaces() const { return {clientNs, routerNs, relayNs}; }
  // "client", "router" or "relay" to the namespace name; empty when unknown.
  std::string namespaceFor(std::string_view role) const;
};

// Lab ids are 1 to 8 of [a-z0-9], so they are safe in namespace names and paths.
Result<void> validateLabId(std::string_view id);
Result<LabPlan> makeLabPlan(std::string_view id, int links);

// Which link of the plan a packet to `destination` (host byte order) belongs
// to, as a 0-based index; -1 when none.
int linkForDestination(const std::vector<uint32_t>& subnetBases, uint32_t destination);

}  // namespace korvane::lab
