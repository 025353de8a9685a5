// The dashboard window: a chromeless app-mode browser window with a private
// profile, watched so that the client lives exactly as long as the window.
// Closing it while connected asks first; "No" reopens it. The operating system
// is reached through windowSystem (linux/window_system_linux.cpp; tests use a
// fake), so the rules here are pure.
//
// On Linux a window is recognised by its browser process, not by its title:
// the dashboard window exists while a browser started for it is running, or
// while some live browser holds the dashboard's private profile (a browser
// that hands the address to one already running on that profile and exits at
// once leaves the window with that one).
//
// Threads: watchWindow and monitorDashboardWindow run in the "window-watch"
// task; each started browser is reaped by its own "browser-process-wait"
// task; closeDashboardWindow may run at the same time from "api-stop-close".
// The app-window flag is atomic and the list of started browsers is guarded
// by a mutex, so all of them may be called from any task.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/signal.h"

namespace korvane {

// The switches a browser gets for the dashboard window, in order.
std::vector<std::string> browserArguments(const std::string& url, const std::string& profileFolder);

// The app-mode browsers tried on Linux, in order of preference.
inline constexpr std::string_view kLinuxBrowsers[] = {"chromium", "google-chrome", "microsoft-edge"};

// The full path of `name` in the colon-separated `searchPath`, the first
// directory where `isExecutable` holds; nullopt when none. Empty entries and
// relative directories are skipped: the current folder is never searched.
std::optional<std::string> findOnPath(std::string_view name, std::string_view searchPath,
                                      const std::function<bool(const std::string&)>& isExecutable);

// The process id in a browser profile's singleton lock ("<host>-<pid>", the
// target of its SingletonLock link) when the lock was taken on `host`, else 0.
int parseSingletonLock(std::string_view target, std::string_view host);

// The confirmation asked when the window is closed while connected.
inline constexpr const char* kCloseCaption = "KorVane Cloud is connected";
inline constexpr const char* kCloseQuestion =
    "Closing the dashboard will disconnect Bond or Proxy and restore your network settings. Close "
    "KorVane Cloud anyway?";

// The user's answer to the close question; `unavailable` when no dialog could
// be shown (no display, no dialog program).
enum class closeAnswer { yes, no, unavailable };

// A browser started for the dashboard window. `exited` is set once the
// process has ended and has been reaped.
struct browserProcess {
  explicit browserProcess(int processId) : pid(processId) {}
  const int pid;
  std::atomic<bool> exited{false};
};

// The operating system as the window code sees it.
class windowSystem {
 public:
  virtual ~windowSystem() = default;
  // The installed app-mode browsers, in the order to try them.
  virtual std::vector<std::string> findBrowsers() = 0;
  // The private profile folder of the dashboard window, created with its
  // parents when missing (errors are ignored; the browser reports them).
  virtual std::string profileFolder() = 0;
  // Starts `program` with `args` without waiting for it.
  virtual Result<std::shared_ptr<browserProcess>> startBrowser(const std::string& program,
                                                               const std::vector<std::string>& args) = 0;
  // Blocks until `process` has ended, reaps it and sets `exited`.
  virtual void waitBrowser(browserProcess& process) = 0;
  // The process id of a live browser holding the dashboard's profile, or 0.
  virtual int profileOwner() = 0;
  // Asks the browser process `pid` to close its windows; does not wait.
  virtual void closeBrowser(int pid) = 0;
  // Opens `url` with the system's URL handler.
  virtual Result<> openBrowser(const std::string& url) = 0;
  // Shows a native Yes/No question (No is the default) and waits for it.
  virtual closeAnswer ask(const std::string& caption, const std::string& text) = 0;
};

struct windowTimings {
  std::chrono::milliseconds tick{500};
  // How long no dashboard window may exist before it counts as closed.
  std::chrono::milliseconds grace{2000};
};

class dashboardWindow {
 public:
  explicit dashboardWindow(std::shared_ptr<windowSystem> system, windowTimings timings = {});
  dashboardWindow(const dashboardWindow&) = delete;
  dashboardWindow& operator=(const dashboardWindow&) = delete;

  // Starts the first browser that starts, in app mode on `url` with the
  // private profile, and returns it; when none does, opens `url` with the
  // system's URL handler and returns nullptr.
  std::shared_ptr<browserProcess> openWindow(const std::string& url);

  // Watches the window until it is closed (then, after the confirmation while
  // `active` reports true, requests shutdown) or until `shutdown` closes.
  // `process` may be nullptr, `active` may be empty.
  void watchWindow(std::shared_ptr<browserProcess> process, const std::string& url, Signal& shutdown,
                   const std::function<bool()>& active);

  // True once no dashboard window has existed for the grace time after one
  // was found; false when `shutdown` closed first.
  bool monitorDashboardWindow(Signal& shutdown);

  // The process id of the dashboard window's browser, or 0 when there is none.
  int findDashboardWindow();

  // Asks the app window to close; does nothing when the dashboard went to the
  // default browser (a tab of the user's own browser is never closed).
  void closeDashboardWindow();

  closeAnswer confirmDashboardClose();

  bool appWindow() const { return appWindow_.load(); }

 private:
  void reapInBackground(const std::shared_ptr<browserProcess>& process);

  std::shared_ptr<windowSystem> system_;
  windowTimings timings_;
  std::atomic<bool> appWindow_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<browserProcess>> started_;  // guarded by mu_
};

}  // namespace korvane
