/*
 * Keeps two published snapshots, port owners and running programs, that refreshApps rebuilds from
 * the connection tables. Rows pass through imageFor to get a path and executableName to get a
 * name; stickyMerge then adds recently seen ports before both snapshots are swapped in. Per-packet
 * routing reads the snapshot as it is, while proxy lookups go through exeForPortFresh and may
 * trigger a refresh. Until a first refresh has run, both snapshots are empty.
 */
#include "proxy/app_tracker.h"

#include <thread>

#include "common/strings.h"
#include "proxy/app_rules.h"

namespace korvane {

namespace {

// The idle and system processes of the tables' origin; they own no program.
bool isSystemProcess(uint32_t pid) { return pid == 0 || pid == 4; }

}  // namespace

std::string executableName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return toLowerAscii(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

appTracker::appTracker(ConnTable& table, appTrackerOptions options)
    : table_(table), options_(std::move(options)) {}

// The task uses this object's members, so it must have ended before they are destroyed. Closing
// the signal first is what ends its loop.
appTracker::~appTracker() {
  stop_->close();
  task_.wait();
}

void appTracker::startAppTracker() {
  {
    std::unique_lock lock(appsMu_);
    if (started_) return;
    started_ = true;
  }
  refreshApps();
  task_ = safeGo(kTaskAppTracker, [this, stop = stop_] {
    while (!stop->waitFor(options_.refreshEvery)) refreshApps();
  });
}

bool appTracker::started() {
  std::shared_lock lock(appsMu_);
  return started_;
}

// Needs refreshMu_ held, as refreshApps does. The start time is part of the key because process
// ids get reused. An empty result is cached too, so an unreadable process is not queried again at
// each refresh.
std::string appTracker::imageFor(const connRow& row) {
  const auto key = std::make_pair(row.pid, row.startTime);
  if (auto cached = imageCache_.find(key); cached != imageCache_.end()) return cached->second;
  std::string image = table_.processImage(row.pid, row.startTime);
  imageCache_.emplace(key, image);
  return image;
}

void appTracker::refreshApps() {
  std::lock_guard refresh(refreshMu_);
  std::unordered_map<uint16_t, std::string> fresh;
  std::set<uint32_t> seenPids;
  std::set<std::pair<uint32_t, uint64_t>> liveProcesses;
  std::vector<AppEntry> apps;

  const connTables tables = table_.readTables();
  // TCP first, so a port in both tables ends with the UDP row's owner.
  for (const auto* rows : {&tables.tcp, &tables.udp}) {
    // A table without a value is skipped; its ports keep their owners through the sticky map until
    // they expire.
    if (!rows->has_value()) continue;
    for (const connRow& row : **rows) {
      if (isSystemProcess(row.pid)) continue;
      liveProcesses.emplace(row.pid, row.startTime);
      const std::string image = imageFor(row);
      if (image.empty()) continue;
      std::string name = executableName(image);
      // A process with three ports gives one list entry but three map entries. The name is copied
      // here, before the next line moves it away.
      if (seenPids.insert(row.pid).second) apps.push_back(AppEntry{row.pid, name, image});
      fresh[row.localPort] = std::move(name);
    }
  }
  // Processes no longer in the tables leave the cache: a later process with
  // the same id has another start time and is looked up afresh anyway.
  std::erase_if(imageCache_, [&](const auto& entry) { return !liveProcesses.contains(entry.first); });

  auto merged = stickyMerge(fresh, options_.clock());
  std::unique_lock lock(appsMu_);
  portOwners_ = std::move(merged);
  runningApps_ = std::move(apps);
}

std::unordered_map<uint16_t, std::string> appTracker::stickyMerge(
    const std::unordered_map<uint16_t, std::string>& fresh, SteadyTime now) {
  std::lock_guard lock(stickyMu_);
  for (const auto& [port, name] : fresh) {
    stickyOwners_[port] = name;
    stickySeen_[port] = now;
  }
  for (auto it = stickySeen_.begin(); it != stickySeen_.end();) {
    // Strictly greater: with 5000 ms, a port last seen 5000 ms ago stays and one seen 5001 ms ago
    // goes. Both maps lose the key together, as they must hold the same ports.
    if (now - it->second > options_.stickFor) {
      stickyOwners_.erase(it->first);
      it = stickySeen_.erase(it);
    } else {
      ++it;
    }
  }
  return stickyOwners_;
}

std::string appTracker::exeForPort(uint16_t port) {
  std::shared_lock lock(appsMu_);
  auto found = portOwners_.find(port);
  return found == portOwners_.end() ? std::string() : found->second;
}

std::string appTracker::executableForPort(int sourcePort) {
  // Checked before the cast, which would turn 65537 into port 1.
  if (sourcePort <= 0 || sourcePort > 65535) return {};
  return exeForPortFresh(static_cast<uint16_t>(sourcePort));
}

std::string appTracker::exeForPortFresh(uint16_t port) {
  if (std::string name = exeForPort(port); !name.empty()) return name;
  bool force = false;
  {
    std::lock_guard lock(forcedMu_);
    const SteadyTime now = options_.clock();
    if (lastForcedRefresh_ == SteadyTime{} || now - lastForcedRefresh_ > options_.forcedEvery) {
      // Set before the refresh runs, so callers arriving within the window take the short wait
      // rather than queue for refreshMu_. With 250 ms, a miss at 1000 refreshes, one at 1100
      // waits, and one at 1251 refreshes again.
      lastForcedRefresh_ = now;
      force = true;
    }
  }
  if (force) {
    refreshApps();
  } else {
    // Another caller's refresh, or the tracker's next one, is under way.
    std::this_thread::sleep_for(options_.forcedWait);
  }
  return exeForPort(port);
}

std::vector<AppEntry> appTracker::listRunningApps() {
  std::shared_lock lock(appsMu_);
  return runningApps_;
}

int appTracker::routeApp(const std::vector<std::shared_ptr<pathState>>& links,
                         const std::vector<AppRule>& rules, std::span<const uint8_t> packet) {
  // The qualifier is needed to reach the free function, which this method's own name hides.
  return korvane::routeApp(
      links, rules, packet, [this](uint16_t port) { return exeForPort(port); }, unixNanos());
}

int appTracker::linkForApp(int sourcePort, const std::vector<PathConfig>& links,
                           const std::vector<AppRule>& rules) {
  if (sourcePort <= 0 || sourcePort > 65535) return -1;
  const std::string executable = exeForPortFresh(static_cast<uint16_t>(sourcePort));
  if (executable.empty()) return -1;
  return ruleLinkIndex(executable, rules, links);
}

bool appFocusLog::firstUse(const std::string& executable) {
  std::lock_guard lock(mu_);
  return seen_.insert(executable).second;
}

void logAppFocus(appTracker& tracker, appFocusLog& seen, int sourcePort, const std::string& pathName,
                 const std::function<void(const std::string&)>& log) {
  if (sourcePort <= 0 || sourcePort > 65535) return;
  const std::string executable = tracker.exeForPortFresh(static_cast<uint16_t>(sourcePort));
  if (executable.empty()) return;
  // firstUse runs before the test of log, so a program counts as seen even when log is empty.
  if (seen.firstUse(executable) && log) log("proxy app focus: " + executable + " -> " + pathName);
}

}  // namespace korvane
