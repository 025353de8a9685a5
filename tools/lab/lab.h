// Building, changing and removing a lab: namespaces, veth links, addresses,
// policy routes and the emulator daemon. Every operation is idempotent: `up`
// on a lab that is up only applies the settings, `down` on nothing succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "lab_plan.h"
#include "link_shape.h"

namespace korvane::lab {

struct UpOptions {
  std::string id;
  std::vector<LinkShape> shapes;  // one per link
  // Also put each link's default route in the client's main table (metric
  // 1000 + i), so an adapter scan that reads /proc/net/route finds gateways.
  bool mainDefault = true;
  // The router forwards the links itself instead of through the emulator:
  // the emulator's one thread moves a packet at a time and caps a link at
  // about 175,000 packets a second, below what a tunnel over one fast link
  // carries. Only for unshaped links (unshaped()); the emulator still runs
  // for `status`, and counts nothing.
  bool direct = false;
  uint64_t seed = 1;
  std::string selfExe;  // this program, to start the emulator daemon
};

Result<LabPlan> labUp(const UpOptions& options);
// Stops every process left in the lab's namespaces (the emulator among them),
// deletes the namespaces (and with them every device and route), and removes
// the state folder. Succeeds when there is nothing to remove.
Result<void> labDown(const std::string& id);

// What `up` recorded in lab.json; an error when the lab is not up.
struct LabState {
  int links = 0;
  bool mainDefault = true;
  bool direct = false;
  int emulatorPid = 0;
};
Result<LabState> loadLabState(const std::string& id);

// Sends one control line to the lab's emulator and returns its JSON answer,
// failing when the answer says {"ok":false}.
Result<nlohmann::json> controlRequest(const LabPlan& plan, const std::string& line);

// The plan of a lab that is up (link count from its state).
Result<LabPlan> planOfRunningLab(const std::string& id);

// True when every namespace exists and the emulator answers.
bool labIsHealthy(const LabPlan& plan);

}  // namespace korvane::lab
