/*
 * Turns a lab id and a link count into every name, address, table number and path of the lab,
 * without touching the system. The id is checked before it goes into any string, and the same
 * input gives the same plan, which lets separate runs find the same lab. A second lookup maps a
 * packet's destination back to its link.
 */
#include "lab_plan.h"

namespace korvane::lab {

std::string LabPlan::namespaceFor(std::string_view role) const {
  if (role == "client") return clientNs;
  if (role == "router") return routerNs;
  if (role == "relay") return relayNs;
  return {};
}

Result<void> validateLabId(std::string_view id) {
  if (id.empty() || id.size() > 8) return failf("lab id \"{}\" must be 1 to 8 characters", id);
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return failf("lab id \"{}\" may hold only a-z and 0-9", id);
    }
  }
  return {};
}

// The link count decides only how many entries `links` gets. Namespaces and paths come from the
// id, so callers that need just those may pass 1.
Result<LabPlan> makeLabPlan(std::string_view id, int links) {
  if (auto ok = validateLabId(id); !ok) return fail(ok.error());
  if (links < 1 || links > kMaxLinks) return failf("links must be 1 to {}, got {}", kMaxLinks, links);
  LabPlan plan;
  plan.id = std::string(id);
  plan.clientNs = fmt::format("kvlab-{}-client", id);
  plan.routerNs = fmt::format("kvlab-{}-router", id);
  plan.relayNs = fmt::format("kvlab-{}-relay", id);
  plan.stateDir = std::filesystem::path(kStateRoot) / plan.id;
  plan.controlPath = plan.stateDir / "control.sock";
  plan.statePath = plan.stateDir / "lab.json";
  plan.logPath = plan.stateDir / "emulator.log";
  for (int i = 1; i <= links; ++i) {
    LinkPlan link;
    link.index = i;
    link.clientIf = fmt::format("eth{}", i);
    link.routerIf = fmt::format("rl{}", i);
    link.tunIf = fmt::format("kt{}", i);
    link.clientAddr = fmt::format("10.201.{}.2", i);
    link.gateway = fmt::format("10.201.{}.1", i);
    link.subnet = fmt::format("10.201.{}.0/24", i);
    link.subnetBase = (10u << 24) | (201u << 16) | (static_cast<uint32_t>(i) << 8);
    link.table = 100 + i;
    plan.links.push_back(std::move(link));
  }
  return plan;
}

int linkForDestination(const std::vector<uint32_t>& subnetBases, uint32_t destination) {
  for (size_t i = 0; i < subnetBases.size(); ++i) {
    if ((destination & 0xffffff00u) == subnetBases[i]) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace korvane::lab
