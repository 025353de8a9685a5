// Which proxy path an application is pinned to by the user's rules. The proxy
// asks once per client connection, by the client's source port on the
// loopback connection (the port belongs to the program that connected). The
// application tracker (proxy/app_tracker.h) implements it; noPinnedPath
// answers that no application is pinned (tests, and builds without one).
#pragma once

#include <string>
#include <vector>

#include "engine/config_model.h"

namespace korvane {

class PinnedPathLookup {
 public:
  virtual ~PinnedPathLookup() = default;
  // Starts whatever keeps the port-to-program map current; called by the
  // proxy's start when the configuration has app rules. Later calls return
  // at once.
  virtual void startTracking() = 0;
  // The index into `paths` of the enabled path that `rules` pin the program
  // owning local port `sourcePort` to, or -1. May block briefly while the
  // map is refreshed. Thread-safe.
  virtual int linkForApp(int sourcePort, const std::vector<PathConfig>& paths,
                         const std::vector<AppRule>& rules) = 0;
  // The lower-case executable name owning `sourcePort`, "" when unknown.
  virtual std::string executableForPort(int sourcePort) = 0;
};

class noPinnedPath : public PinnedPathLookup {
 public:
  void startTracking() override {}
  int linkForApp(int, const std::vector<PathConfig>&, const std::vector<AppRule>&) override { return -1; }
  std::string executableForPort(int) override { return {}; }
};

}  // namespace korvane
