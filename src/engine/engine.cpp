#include "engine/engine.h"

#include <optional>

#include "common/log.h"
#include "engine/config_rules.h"

namespace korvane {

const Error& errAlreadyConnected() {
  static const Error error("already connected or reconnecting");
  return error;
}
const Error& errAlreadyRunning() {
  static const Error error("already running");
  return error;
}
const Error& errConnectionCancelled() {
  static const Error error("connection cancelled");
  return error;
}
const Error& errNotRunning() {
  static const Error error("not running");
  return error;
}
const Error& errCancelled() {
  static const Error error("cancelled");
  return error;
}
const Error& errSuperseded() {
  static const Error error("superseded by newer settings");
  return error;
}

namespace {

// The settings applyLive takes from its record; every other field needs a
// reconnect and is left as the current configuration has it.
void copyLiveFields(const Config& from, Config& to) {
  to.MTU = from.MTU;
  to.Strategy = isKnownStrategy(from.Strategy) ? from.Strategy : "auto";
  to.SystemProxy = from.SystemProxy;
  to.BondFallbackProxy = from.BondFallbackProxy;
  to.AutoStop = from.AutoStop;
  to.AutoConnect = from.AutoConnect;
  to.ProxyPort = from.ProxyPort;
}

}  // namespace

engine::engine(Config initial, EngineOptions options)
    : config(std::move(initial)), options_(options) {}

void engine::appendLog(std::chrono::system_clock::time_point at, std::string message) {
  writeLogf("[{}] {}", "info", message);
  std::lock_guard lock(logMu);
  logs.push_back(logEntry{at, std::move(message), "info"});
  if (logs.size() > kMaxLogEntries) {
    // A fresh list, so copies handed out earlier never share storage with it.
    logs = std::vector<logEntry>(logs.end() - static_cast<ptrdiff_t>(kMaxLogEntries), logs.end());
  }
}

std::vector<logEntry> engine::activityLog() {
  std::lock_guard lock(logMu);
  return logs;
}

void engine::setError(const std::string& text) {
  {
    std::lock_guard lock(mu);
    err = text;
  }
  logf("{}", text);
}

std::string engine::errorText() {
  std::lock_guard lock(mu);
  return err;
}

Result<void> engine::setConfig(const Config& next) {
  auto valid = validateConfig(next);
  if (!valid) return std::unexpected(valid.error());
  std::lock_guard lock(mu);
  config = std::move(*valid);
  return {};
}

Config engine::getConfig() {
  std::lock_guard lock(mu);
  return config;
}

bool engine::isRunning() {
  std::lock_guard lock(mu);
  return running;
}

bool engine::isReconnecting() {
  std::lock_guard lock(mu);
  return reconnecting;
}

bool engine::wantsConnection() {
  std::lock_guard lock(mu);
  return want;
}

std::string engine::runningMode(const Config& cfg) {
  std::lock_guard lock(mu);
  return activeMode.empty() ? cfg.Mode : activeMode;
}

std::string engine::modeNote() {
  std::lock_guard lock(mu);
  return modeNotice;
}

std::shared_ptr<Signal> engine::stopSignal() {
  std::lock_guard lock(mu);
  if (!stopCh) stopCh = std::make_shared<Signal>();
  return stopCh;
}

void engine::signalShutdown() {
  std::call_once(shutdownSignalOnce, [this] { stopSignal()->close(); });
}

UpdateInfo engine::updateInfo() {
  std::lock_guard lock(updateMu);
  return UpdateInfo{updateReq, serverVer, updateURL, updateMsg};
}

std::string engine::getServerVersion() {
  std::lock_guard lock(updateMu);
  return serverVer;
}

Result<void> engine::start() {
  {
    std::lock_guard lock(mu);
    if (running || reconnecting) return fail(errAlreadyConnected());
    // A record that validation refuses (a file edited by hand, a command-line
    // flag) starts nothing, neither bond mode nor the proxy fallback. It stays
    // as it is, for the user to correct in Settings.
    if (auto valid = validateConfig(config); !valid) {
      return wrapFail("the saved settings cannot be used: %w - correct them in Settings", valid.error());
    }
    want = true;
    reconnecting = false;
  }
  auto up = startInternal();
  if (up) return {};
  // Another start brought a connection up meanwhile: it owns `want` now.
  if (up.error().is(errAlreadyRunning())) return up;

  const Config cfg = getConfig();
  bool versionBlocked;
  {
    std::lock_guard lock(updateMu);
    versionBlocked = updateReq;
  }
  // A user who pressed Disconnect meanwhile (the bring-up then ends with
  // "connection cancelled") gets no proxy in place of the bond.
  if (cfg.Mode == "bond" && cfg.BondFallbackProxy && !versionBlocked && wantsConnection()) {
    logf("bond mode failed: {}", up.error());
    logf("switching to proxy mode (Settings: bond fallback is on)");
    auto fallback = fallbackToProxy("Bond mode failed: " + up.error().text(), cfg, true);
    if (fallback) return {};
    if (fallback.error().is(errConnectionCancelled())) {
      logf("proxy fallback skipped: the connection was cancelled");
    } else {
      logf("proxy fallback failed: {}", fallback.error());
    }
  }
  {
    std::lock_guard lock(mu);
    want = false;
    reconnecting = false;
  }
  return up;
}

Result<void> engine::startInternal() {
  std::lock_guard run(runMu);
  Config cfg;
  {
    std::lock_guard lock(mu);
    if (running) return fail(errAlreadyRunning());
    if (!want) return fail(errConnectionCancelled());
    cfg = config;
  }
  if (!bond) return fail("bond mode is not available in this build");
  return bond->startInternal(*this, cfg);
}

Result<void> engine::runProxyFallback(const std::string& notice, const Config& cfg) {
  return fallbackToProxy(notice, cfg, false);
}

Result<void> engine::fallbackToProxy(const std::string& notice, const Config& cfg, bool onlyIfWanted) {
  Config proxyConfig = cfg;
  proxyConfig.Mode = "proxy";
  proxyConfig.ProxyDirect = true;
  if (!proxy) return fail("proxy mode is not available in this build");
  // Under the run mutex, so no bring-up can come up beside the proxy: a
  // connection that is up by now (a Connect meanwhile) stays the only one.
  std::lock_guard run(runMu);
  {
    std::lock_guard lock(mu);
    if (running) return fail(errAlreadyRunning());
    if (onlyIfWanted && !want) return fail(errConnectionCancelled());
  }
  if (auto started = proxy->start(proxyConfig); !started) return started;
  std::lock_guard lock(mu);
  want = false;
  running = true;
  reconnecting = false;
  startAt = steadyNow();
  err.clear();
  activeMode = "proxy";
  modeNotice = notice;
  return {};
}

Result<void> engine::stop() {
  {
    std::lock_guard lock(mu);
    want = false;
    reconnecting = false;
  }
  std::lock_guard run(runMu);
  return teardown();
}

Result<void> engine::teardown() {
  // Read before taking mu: the proxy takes its own lock and may call back into
  // the engine (log, configuration); runMu, held by our caller, keeps the
  // answer current, as only bring-up and teardown start or stop the proxy.
  const bool proxyRunning = proxy && proxy->isRunning();
  std::shared_ptr<session> oldSession;
  std::shared_ptr<tunDevice> oldTun;
  std::string routeServer;
  std::vector<PathConfig> routes;
  {
    std::lock_guard lock(mu);
    if (!running) return fail(errNotRunning());
    oldSession = std::move(sess);
    oldTun = std::move(tun);
    sess.reset();
    tun.reset();
    running = false;
    activeMode.clear();
    modeNotice.clear();
    routeServer = serverIP;
    routes = std::move(hostRoutes);
    hostRoutes.clear();
  }
  if (proxyRunning) {
    if (auto stopped = proxy->stop(); !stopped) writeLogf("teardown: proxy stop: {}", stopped.error());
  }
  if (oldSession && bond) bond->closeSession(*oldSession);
  if (oldTun) {
    if (auto closed = oldTun->Close(); !closed) writeLogf("teardown: TUN close: {}", closed.error());
  }
  if (bond) {
    for (const PathConfig& link : routes) bond->removeHostRoute(routeServer, link);
  }
  logf("tunnel stopped");
  return {};
}

void engine::applyLive(const Config& next) {
  // The run mutex keeps a teardown or bring-up from closing the session or
  // device while they are changed here.
  std::lock_guard run(runMu);
  std::shared_ptr<session> liveSession;
  std::shared_ptr<tunDevice> liveTun;
  Config current;
  {
    std::lock_guard lock(mu);
    liveSession = sess;
    liveTun = tun;
    // Only the live settings: a newer save or the bring-up's refreshed links
    // in the current record stay.
    copyLiveFields(next, config);
    current = config;
  }
  if (liveSession && bond) {
    const std::string oldStrategy = bond->sessionStrategy(*liveSession);
    bond->setSessionStrategy(*liveSession, next.Strategy);
    if (oldStrategy != next.Strategy) {
      logf("scheduler changed to {} (no disconnect)", next.Strategy);
    }
    if (liveTun) {
      if (auto set = liveTun->SetMTU(static_cast<int>(next.MTU)); !set) {
        logf("MTU stays at the previous value: {}", set.error());
      } else {
        bond->sendSessionConfig(*liveSession, static_cast<int>(next.MTU));
        logf("MTU {} applied to the running tunnel (no disconnect)", next.MTU);
      }
    }
  }
  if (proxy) proxy->applyLive(current);
  logf("settings saved and applied without disconnecting");
}

Result<void> engine::restart() {
  // A newer restart supersedes this one: it stops and starts with the newer
  // settings itself, so this one steps aside quietly.
  const uint64_t generation = restartGeneration.fetch_add(1) + 1;
  auto superseded = [&] { return restartGeneration.load() != generation; };
  const std::string mode = runningMode(getConfig());
  if (auto stopped = stop(); !stopped && !stopped.error().is(errNotRunning())) {
    logf("settings: stop before reconnect: {}", stopped.error());
  }
  const auto cancel = stopSignal();
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kRestartAttempts; ++attempt) {
    if (cancel->waitFor(options_.restartDelays[static_cast<size_t>(attempt - 1)])) {
      return fail(errCancelled());
    }
    if (superseded()) return fail(errSuperseded());
    auto started = start();
    if (started) {
      logf("settings applied - reconnected automatically (attempt {})", attempt);
      return {};
    }
    last = started.error();
    if (superseded()) return fail(errSuperseded());
    logf("settings: reconnect attempt {}/{} failed: {} - retrying", attempt, kRestartAttempts,
         *last);
  }
  logf("settings: giving up on {} mode after {} attempts ({})", mode, kRestartAttempts, *last);
  return fail(*last);
}

Result<void> engine::restartApply() {
  auto restarted = restart();
  if (restarted || restarted.error().is(errSuperseded())) return restarted;
  setError("could not reconnect with the new settings: " + restarted.error().text() +
           " - the tunnel is stopped; press Connect to retry");
  logf("reconnect with new settings FAILED after every attempt: {}", restarted.error());
  return restarted;
}

}  // namespace korvane
