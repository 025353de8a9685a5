// appTracker: which program owns which local port, and which programs use
// the network now.
//
// A refresh reads the connection tables (ConnTable), names each owning
// process by the lower-cased file name of its executable, and publishes a
// port-to-program map and the list of running programs. A port keeps its
// owner for 5 s after it was last listed ("sticky"), so short connections
// are still attributed. After startAppTracker() the task "app-tracker"
// refreshes every 700 ms for as long as the tracker lives (the process-wide
// tracker lives for the process).
//
// Users: bond mode's per-packet chooser (routeApp, through the engine's
// appFocusRouter), proxy mode's dial (linkForApp, logAppFocus) and the
// dashboard's program list (listRunningApps).
//
// Locks, in this order: refreshMu_ (one refresh at a time; also guards the
// image cache), appsMu_ (reader-writer: the published map and list, and
// started_), stickyMu_ (the sticky map). forcedMu_ is taken alone, never
// while refreshing. Readers take appsMu_ for reading only and never wait for
// the table reads: a refresh builds its map and list before taking appsMu_.
// Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/signal.h"
#include "common/task.h"
#include "engine/bond_backend.h"
#include "engine/config_model.h"
#include "proxy/conn_table.h"
#include "proxy/pinned_path.h"

namespace korvane {

// One running program that uses the network (JSON keys "pid", "name", "path").
struct AppEntry {
  uint32_t PID = 0;
  std::string Name;  // lower-case file name of the executable
  std::string Path;  // full path of the executable

  bool operator==(const AppEntry&) const = default;
};

inline constexpr const char* kTaskAppTracker = "app-tracker";

struct appTrackerOptions {
  std::chrono::milliseconds refreshEvery{700};
  std::chrono::milliseconds stickFor{5000};
  // A forced refresh (a new proxied connection whose port is unknown) runs at
  // most once per `forcedEvery`; a caller inside that window waits
  // `forcedWait` instead and looks once more.
  std::chrono::milliseconds forcedEvery{250};
  std::chrono::milliseconds forcedWait{40};
  std::function<SteadyTime()> clock = steadyNow;
};

// The lower-cased last element of an executable path ("" for "").
std::string executableName(std::string_view path);

class appTracker final : public appFocusRouter, public PinnedPathLookup {
 public:
  explicit appTracker(ConnTable& table, appTrackerOptions options = {});
  // Stops the "app-tracker" task and waits for it.
  ~appTracker() override;
  appTracker(const appTracker&) = delete;
  appTracker& operator=(const appTracker&) = delete;

  // Once per tracker: one refresh in the caller, then the "app-tracker" task.
  // Later calls return at once.
  void startAppTracker() override;
  bool started();

  // One reading of the tables into the published map and list.
  void refreshApps();

  // The program owning local `port`, or "".
  std::string exeForPort(uint16_t port);
  // The same; when the port is unknown, one forced refresh (or, within
  // `forcedEvery` of the last one, a short wait) and a second look.
  std::string exeForPortFresh(uint16_t port);
  // The published program list, one entry per process.
  std::vector<AppEntry> listRunningApps();

  // Bond mode: the session path `packet` must use, or -1 (no refresh: runs
  // per packet).
  int routeApp(const std::vector<std::shared_ptr<pathState>>& links, const std::vector<AppRule>& rules,
               std::span<const uint8_t> packet) override;

  // Proxy mode: the index into `links` (the proxy's links, in its order) for
  // a client connection from `sourcePort` on the loopback, or -1. `rules` are
  // the current configuration's, read at each connection.
  int linkForApp(int sourcePort, const std::vector<PathConfig>& links, const std::vector<AppRule>& rules) override;

  // Proxy mode's view (PinnedPathLookup): start the tracker; the program
  // owning a connection's source port, refreshing once when it is unknown.
  void startTracking() override { startAppTracker(); }
  std::string executableForPort(int sourcePort) override;

  // Merges a fresh port map into the sticky one at `now` and returns the
  // merged map (ports last listed more than `stickFor` ago are dropped).
  std::unordered_map<uint16_t, std::string> stickyMerge(const std::unordered_map<uint16_t, std::string>& fresh,
                                                         SteadyTime now);

 private:
  std::string imageFor(const connRow& row);

  ConnTable& table_;
  const appTrackerOptions options_;

  std::mutex refreshMu_;
  // Image path per process (id, start time); "" for one that could not be
  // read. Entries of processes gone from the tables are dropped at the next
  // refresh, so the cache stays as large as the set of live owners.
  std::map<std::pair<uint32_t, uint64_t>, std::string> imageCache_;  // refreshMu_

  std::shared_mutex appsMu_;
  std::unordered_map<uint16_t, std::string> portOwners_;  // appsMu_
  std::vector<AppEntry> runningApps_;                     // appsMu_
  bool started_ = false;                                  // appsMu_

  std::mutex stickyMu_;
  std::unordered_map<uint16_t, std::string> stickyOwners_;  // stickyMu_
  std::unordered_map<uint16_t, SteadyTime> stickySeen_;     // stickyMu_

  std::mutex forcedMu_;
  SteadyTime lastForcedRefresh_{};  // forcedMu_; zero at start

  std::shared_ptr<Signal> stop_ = std::make_shared<Signal>();
  TaskHandle task_;
};

// The first use of app focus by each program, announced once for the life of
// the owner (proxy mode keeps one for the process). Thread-safe.
class appFocusLog {
 public:
  // True the first time `executable` is seen.
  bool firstUse(const std::string& executable);

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // mu_
};

// Proxy mode's notice for a connection from `sourcePort` pinned to the link
// named `pathName`: writes "proxy app focus: <program> -> <link>" through
// `log` the first time each program is seen. Nothing for an unknown port.
void logAppFocus(appTracker& tracker, appFocusLog& seen, int sourcePort, const std::string& pathName,
                 const std::function<void(const std::string&)>& log);

// The process-wide tracker over this system's connection tables; created on
// first use, never freed.
appTracker& systemAppTracker();

}  // namespace korvane
