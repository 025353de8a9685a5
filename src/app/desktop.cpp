// Start-up runs in the entry task; everything after it runs in named tasks:
// "rate-sampler", "dashboard-server", "window-watch" (unless -no-browser),
// "auto-connect" (when AutoConnect is on) and "signal-wait". The engine, the
// proxy view and the dashboard server live for the rest of the process and are
// never freed: the tasks that use them are not joined at shutdown.
#include "app/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/elevation.h"
#include "app/instance_lock.h"
#include "app/open_url.h"
#include "app/shutdown_signals.h"
#include "common/log.h"
#include "common/notify.h"
#include "common/paths.h"
#include "common/task.h"
#include "common/version.h"
#include "dashboard/api_server.h"
#include "dashboard/proxy_view.h"
#include "dashboard/rates.h"
#include "dashboard/ui_probe.h"
#include "dashboard/window.h"
#include "dashboard/window_linux.h"
#include "engine/bond_backend.h"
#include "engine/config_file.h"
#include "engine/config_rules.h"
#include "engine/engine.h"
#include "net/adapters.h"
#include "net/command_runner.h"
#include "proxy/app_tracker.h"
#include "proxy/gsettings_proxy.h"
#include "proxy/proxy_mode.h"

namespace korvane {

namespace {

constexpr auto kWaitUILimit = std::chrono::seconds(6);
constexpr auto kAutoConnectDelay = std::chrono::milliseconds(1200);

// Ends the process with code 0 at once. Background tasks are still running
// and are not joined, so the static destructors that a normal return would run
// must not pull objects away under them.
[[noreturn]] void endProcess() {
  std::fflush(nullptr);
  std::_Exit(0);
}

std::string portText(int port) { return std::to_string(port); }

}  // namespace

int runDesktopStartup(const CommandLine& flags, const std::vector<std::string>& args,
                      const versionGateSetup& gate) {
  // Before any thread exists, so that every thread inherits the mask.
  blockShutdownSignals();

  initLogFile();
  writeLogf("boot: KorVane Cloud {} starting (args: {})", kClientVersion, maskedArgumentList(args));

  // A refused start ends here: no instance lock, no configuration, no tasks.
  if (!passVersionGate(gate)) {
    closeLogFile();
    return 0;
  }

  if (const int live = findRunningKorVane(static_cast<int>(flags.uiPort), kDashboardPortRange);
      live != 0) {
    writeLogf("boot: live KorVane Cloud already serving 127.0.0.1:{} - opening its dashboard", live);
    if (!flags.noBrowser) {
      dashboardWindow handover(makeLinuxWindowSystem());
      (void)handover.openWindow("http://127.0.0.1:" + portText(live));
    }
    writeLog("application exited");
    closeLogFile();
    return 0;
  }

  if (auto locked = holdInstanceLock(userRuntimeDir()); !locked) {
    writeLog("single-instance: CreateMutex failed, continuing anyway");
  } else if (*locked) {
    // Only the one running instance may touch the desktop proxy: settings a
    // crashed run left pointing at its proxy are put back before anything else.
    if (auto restored = restoreLeftSystemProxy(systemCommandRunner()); !restored) {
      writeLogf("boot: could not restore the proxy settings left by an earlier run: {}", restored.error());
    } else if (*restored) {
      writeLog("boot: proxy settings left by an earlier run restored");
    }
  }

  // The engine and everything the background tasks reach live until the
  // process ends.
  auto* owner = new engine(Config{});
  // The app tracker lives for the process; bond mode and proxy mode only borrow it.
  appTracker& apps = systemAppTracker();
  owner->setBond(makeLinuxBondBackend(std::shared_ptr<appFocusRouter>(&apps, [](appFocusRouter*) {})));
  auto* proxyHost = new engineProxyHost(*owner);
  auto* systemProxy = makeDesktopSystemProxy(systemCommandRunner()).release();
  auto proxy = std::make_shared<proxyMode>(*proxyHost, systemAdapterScanner(), systemTcpDialer(), *systemProxy, apps);
  owner->setProxy(proxy);
  ProxyView* proxyView = proxy.get();

  LoadedConfig loaded = loadConfig();
  // Also in the dashboard's activity log, where the user sees it.
  if (!loaded.problem.empty()) owner->logf("{}", loaded.problem);
  Config merged = std::move(loaded.config);
  overlayFlags(flags, merged);
  // A value the load keeps but the rules refuse stays as the user wrote it;
  // the engine refuses to connect with it until it is corrected.
  if (auto valid = validateConfig(merged); !valid) {
    owner->logf(
        "config: {} - the setting is kept as saved; Connect is refused until it is corrected in Settings",
        valid.error());
  }

  if (elevationNeeded(merged, flags, args, isUserAnAdmin) && !flags.noElevate) {
    if (auto relaunched = relaunchElevated(args); relaunched) {
      writeLog("meminta hak Administrator, instance lama keluar");
    } else {
      writeLog("administrator rights refused - bond mode cannot run without Administrator");
      notifyError("Administrator permission required",
                  "KorVane Cloud bond mode needs Administrator permission to create the tunnel and "
                  "routes.\n\nRun KorVane Cloud again and approve the Windows permission prompt. No "
                  "mode was switched automatically.");
    }
    closeLogFile();
    return 0;
  }

  {
    std::lock_guard lock(owner->mu);
    owner->config = merged;
  }
  // A failure escaping start-up from here on ends as a shutdown does: the
  // connection stopped (routes restored), the log closed, no return via main.
  setMainFailureEnd([owner] {
    owner->signalShutdown();
    (void)owner->stop();
    writeLog("application exited");
    closeLogFile();
    endProcess();
  });
  auto shutdown = std::make_shared<Signal>();
  watchShutdownSignals(shutdown);
  safeGo("rate-sampler", [owner, proxyView, shutdown] { rateSampler(*owner, *proxyView, *shutdown); });

  const int uiPort = static_cast<int>(flags.uiPort);
  auto* window = new dashboardWindow(makeLinuxWindowSystem());
  apiHooks hooks;
  hooks.openURL = openURL;
  hooks.closeDashboardWindow = [window] { window->closeDashboardWindow(); };
  auto* server = new apiServer(*owner, *proxyView, uiPort, shutdown, hooks);
  auto listener = server->listen(uiPort);
  if (!listener) {
    const std::string text = "KorVane Cloud could not open its local dashboard on 127.0.0.1:" +
                             portText(uiPort) + ".\n\n" + listener.error().text() +
                             "\n\nLog file:\n" + logPathForMessages();
    writeLog("boot: FAILED - " + listener.error().text());
    std::fprintf(stderr, "%s\n", text.c_str());
    notifyError("KorVane Cloud could not start", text);
    closeLogFile();
    endProcess();
  }

  const std::string url = "http://" + (*listener)->address();
  writeLog("boot: dashboard listening on " + url);
  std::printf("KorVane Cloud %s - dashboard: %s\n", kClientVersion, url.c_str());
  std::fflush(stdout);

  safeGo("dashboard-server",
         [server, bound = std::shared_ptr<dashboardListener>(std::move(*listener))]() mutable {
           server->serve(std::make_unique<dashboardListener>(std::move(*bound)));
         });

  if (!flags.noBrowser) {
    safeGo("window-watch", [server, url, window, owner, shutdown] {
      if (!waitUI(server->port(), kWaitUILimit)) {
        writeLog("boot: dashboard did not answer on " + url);
        notifyError("KorVane Cloud dashboard not answering",
                    "The dashboard did not answer on " + url + ".\n\nLog file:\n" +
                        logPathForMessages());
        return;
      }
      auto browser = window->openWindow(url);
      window->watchWindow(browser, url, *shutdown,
                          [owner] { return owner->isRunning() || owner->isReconnecting(); });
    });
  }

  if (merged.AutoConnect) {
    safeGo("auto-connect", [owner, shutdown] {
      if (shutdown->waitFor(kAutoConnectDelay)) return;
      if (auto started = owner->start(); !started) {
        writeLogf("auto-connect failed: {}", started.error());
      }
    });
  }

  shutdown->wait();
  owner->signalShutdown();
  writeLog("application exited");
  (void)owner->stop();
  closeLogFile();
  endProcess();
}

}  // namespace korvane
