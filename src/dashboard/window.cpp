/*
 * Opens the dashboard in a browser, follows that browser, and ends the process once the window is
 * gone. openWindow records each browser in started_, a background task waits for its end, and
 * findDashboardWindow looks for one not yet marked as exited before asking for the profile's
 * owner. monitorDashboardWindow polls that answer, and watchWindow wraps it in a loop that asks,
 * reopens or requests shutdown.
 */
#include "dashboard/window.h"

#include <algorithm>

#include "common/log.h"
#include "common/notify.h"
#include "common/task.h"
#include "dashboard/shutdown.h"

namespace korvane {

// The separate user-data-dir keeps a Chromium browser from handing the address to the user's
// ordinary browser session, which this class could not follow.
std::vector<std::string> browserArguments(const std::string& url, const std::string& profileFolder) {
  return {
      "--app=" + url,
      "--user-data-dir=" + profileFolder,
      "--window-size=1300,982",
      "--window-position=110,60",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-features=Translate,msHubApps,msEdgeIdentityFeatures",
      "--disable-background-networking",
  };
}

std::optional<std::string> findOnPath(std::string_view name, std::string_view searchPath,
                                      const std::function<bool(const std::string&)>& isExecutable) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // The comparison includes equality so that the last entry is handled too. For "/bin:/usr/bin"
  // (13 characters) start goes 0, 5, 14, and 14 ends the loop.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (isExecutable(candidate)) return candidate;
  }
  return std::nullopt;
}

int parseSingletonLock(std::string_view target, std::string_view host) {
  // The last dash is the separator because host names may contain dashes: "my-pc-4321" on host
  // "my-pc" gives 4321.
  const size_t dash = target.rfind('-');
  if (dash == std::string_view::npos || target.substr(0, dash) != host) return 0;
  const std::string_view digits = target.substr(dash + 1);
  // Nine digits give at most 999999999, which fits a 32-bit int, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 9) return 0;
  int pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

dashboardWindow::dashboardWindow(std::shared_ptr<windowSystem> system, windowTimings timings)
    : system_(std::move(system)), timings_(timings) {}

std::shared_ptr<browserProcess> dashboardWindow::openWindow(const std::string& url) {
  for (const std::string& program : system_->findBrowsers()) {
    auto started = system_->startBrowser(program, browserArguments(url, system_->profileFolder()));
    if (!started) {
      writeLogf("dashboard window: {} did not start: {}", program, started.error().text());
      continue;
    }
    appWindow_.store(true);
    std::lock_guard lock(mu_);
    // Browsers that have exited are dropped here, so the list does not grow with each reopening.
    std::erase_if(started_, [](const auto& p) { return p->exited.load(); });
    started_.push_back(*started);
    return *started;
  }
  appWindow_.store(false);
  writeLog("dashboard window: no app-mode browser could be started - opening " + url +
           " in the default browser; KorVane Cloud keeps running until Disconnect & close");
  (void)system_->openBrowser(url);
  return nullptr;
}

void dashboardWindow::reapInBackground(const std::shared_ptr<browserProcess>& process) {
  // The task captures shared pointers and not `this`, so the system object and the process record
  // stay alive until the wait ends, even if this dashboardWindow is gone.
  safeGo("browser-process-wait", [system = system_, process] { system->waitBrowser(*process); });
}

int dashboardWindow::findDashboardWindow() {
  {
    std::lock_guard lock(mu_);
    for (const auto& p : started_) {
      if (!p->exited.load()) return p->pid;
    }
  }
  return system_->profileOwner();
}

bool dashboardWindow::monitorDashboardWindow(Signal& shutdown) {
  bool found = false;
  bool lost = false;
  auto lostSince = std::chrono::steady_clock::time_point();
  for (;;) {
    // This wait is both the polling pause and the shutdown check, so a shutdown does not have to
    // sit out the tick.
    if (shutdown.waitFor(timings_.tick)) return false;
    const bool present = findDashboardWindow() != 0;
    if (!found) {
      // No limit on how long the first window may take to appear.
      found = present;
      continue;
    }
    if (present) {
      lost = false;
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    // The first miss only starts the clock, and any later sighting resets it. With the default
    // timings of 500 and 2000 ms, about four more misses in a row must follow before the window
    // counts as closed.
    if (!lost) {
      lost = true;
      lostSince = now;
      continue;
    }
    if (now - lostSince >= timings_.grace) return true;
  }
}

closeAnswer dashboardWindow::confirmDashboardClose() { return system_->ask(kCloseCaption, kCloseQuestion); }

void dashboardWindow::closeDashboardWindow() {
  if (!appWindow_.load()) return;
  if (const int pid = findDashboardWindow(); pid != 0) system_->closeBrowser(pid);
}

void dashboardWindow::watchWindow(std::shared_ptr<browserProcess> process, const std::string& url,
                                  Signal& shutdown, const std::function<bool()>& active) {
  if (process) reapInBackground(process);
  for (;;) {
    if (!monitorDashboardWindow(shutdown)) return;
    bool reopen = false;
    // With an empty `active`, or one that reports false, nothing is asked and the closed window
    // leads straight to shutdown.
    if (active && active()) {
      const closeAnswer answer = confirmDashboardClose();
      if (answer == closeAnswer::unavailable) {
        // Without a way to ask, closing must neither disconnect behind the
        // user's back nor pop the window up again and again: keep running and
        // say how to get the dashboard back. A window opened later (another
        // start of the client opens this one's dashboard) is watched again.
        writeLog("dashboard window closed while connected and no confirmation dialog is available - "
                 "KorVane Cloud keeps running; reopen the dashboard at " + url +
                 " or start KorVane Cloud again");
        // The next monitorDashboardWindow call starts with nothing found, so it waits for a new
        // window instead of reporting the same closing again.
        continue;
      }
      reopen = answer == closeAnswer::no;
    }
    if (reopen) {
      writeLog("native close confirmation cancelled - reopening dashboard");
      // When no browser can be started again, control falls through to the shutdown below.
      if (auto again = openWindow(url)) {
        reapInBackground(again);
        continue;
      }
      notifyError("KorVane Cloud", "The dashboard could not be reopened. KorVane Cloud will disconnect safely.");
    }
    writeLog("dashboard window closed - shutting down KorVane Cloud");
    requestShutdown(shutdown);
    return;
  }
}

}  // namespace korvane
