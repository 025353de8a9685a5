// proxyMode's lifecycle (start, stop, live changes), the accept task, the
// system-proxy switch and the figures the dashboard reads.
#include "proxy/proxy_mode.h"

#include <algorithm>

#include "common/log.h"
#include "common/path_stats.h"
#include "common/rate_window.h"
#include "proxy/client_io.h"
#include "proxy/relay_loop.h"

namespace korvane {

// The relay loop is created before the task pool because connection tasks hand their sockets to
// it.
proxyMode::proxyMode(ProxyHost& host, AdapterScanner& scanner, TcpDialer& dialer, SystemProxy& systemProxy,
                     PinnedPathLookup& apps, proxyOptions options)
    : host_(host),
      scanner_(scanner),
      dialer_(dialer),
      systemProxySwitch_(systemProxy),
      apps_(apps),
      options_(std::move(options)),
      relays_(std::make_unique<relayLoop>(counters_, options_.waitAfterUp, options_.waitAfterDown)),
      connTasks_(std::make_unique<taskPool>("proxy-conn", options_.connTaskIdle)) {}

// Connection tasks go before the relay loop, since a task still in handle may call relays_->add.
proxyMode::~proxyMode() {
  if (running_.load()) (void)stop();
  connTasks_.reset();
  relays_.reset();
}

// Everything that can fail (port, wake handle) is acquired before any member changes, so a failed
// start leaves the previous state intact. The members are then set under one mu_ lock, with the
// accept task launched last.
Result<void> proxyMode::start(const Config& config) {
  std::lock_guard lifecycleLock(lifecycleMu_);
  {
    std::lock_guard lock(mu_);
    if (running_.load()) return fail("proxy is already running");
  }
  std::vector<PathConfig> paths = proxyPathConfigs(config, scanner_);
  // A configured port of 0 selects 7789.
  const int port = config.ProxyListen == 0 ? kDefaultProxyPort : static_cast<int>(config.ProxyListen);
  auto listener = listenLoopback(port);
  if (!listener) return wrapFail(fmt::format("proxy port {} unavailable: %w", port), listener.error());
  socketFd wake = makeWakeHandle();
  if (!wake.valid()) return failf("proxy port {} unavailable: no wake-up handle", port);

  std::string listen = "127.0.0.1:" + std::to_string(port);
  size_t pathCount = 0;
  {
    std::lock_guard lock(mu_);
    if (running_.load()) return fail("proxy is already running");  // the new sockets close here
    direct_ = config.ProxyDirect;
    // pathCfg_ and directPaths_ are filled in the same order, and linkStats relies on index k
    // meaning the same path in both.
    pathCfg_ = paths;
    directPaths_.clear();
    for (const PathConfig& path : paths) directPaths_.push_back(std::make_shared<directProxyPath>(path));
    pathCount = directPaths_.size();
    listen_ = listen;
    wantSystemProxy_ = config.SystemProxy;
    systemProxy_ = false;
    directCursor_.store(0);
    // The active counter is not reset with the others, because relays from an earlier run may
    // still be open.
    counters_.bytesUp.store(0);
    counters_.bytesDown.store(0);
    counters_.connTotal.store(0);
    counters_.failTotal.store(0);
    {
      std::lock_guard errLock(errMu_);
      lastError_.clear();
    }
    running_.store(true);
    const int listenFd = listener->get();
    const int wakeFd = wake.get();
    listener_ = std::move(*listener);
    // From here the raw descriptor belongs to acceptWake_, and stop must close it.
    acceptWake_ = wake.release();
    // The task receives plain descriptor numbers, so it needs no lock to use them. They stay valid
    // because stop waits for the task before closing either one.
    acceptTask_ = safeGo("proxy-accept", [this, listenFd, wakeFd] { acceptLoop(listenFd, wakeFd); });
  }

  if (!config.AppRules.empty()) {
    apps_.startTracking();
    logf("proxy app focus active: {} rule(s)", config.AppRules.size());
  }
  logf("local Proxy active on {} (direct, no relay/PSK; {} adapter path(s))", listen, pathCount);
  // Called after mu_ is released, because it takes systemProxyMu_ and then mu_ itself.
  syncSystemProxy();
  return {};
}

// Takes the running state out of the members under mu_, then does the slow work (waiting, closing,
// switching) without that lock. systemProxyMu_ is held throughout, so no switch can run in
// between. listen_ and pathCfg_ are kept, so the address and link names can still be read after a
// stop.
Result<void> proxyMode::stop() {
  std::lock_guard lifecycleLock(lifecycleMu_);
  std::lock_guard switchLock(systemProxyMu_);
  bool wasOn = false;
  std::string listen;
  socketFd listener;
  int wakeFd = -1;
  TaskHandle acceptTask;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return fail("proxy is not running");
    // Cleared before the wake-up, so an accept loop sitting in its failure branch also sees that
    // it should end.
    running_.store(false);
    wantSystemProxy_ = false;
    listener = std::move(listener_);
    wakeFd = std::exchange(acceptWake_, -1);
    acceptTask = acceptTask_;
    directPaths_.clear();
    direct_ = false;
    wasOn = std::exchange(systemProxy_, false);
    listen = listen_;
  }
  // End the accept task before the listening socket goes, so the task never
  // waits on a closed descriptor.
  wakeUp(wakeFd);
  acceptTask.wait();
  listener.reset();
  ::close(wakeFd);

  // A failed restore is only logged; the proxy itself has stopped, so stop still succeeds.
  if (wasOn) {
    if (auto off = systemProxySwitch_.setSystemProxy(listen, false); !off) {
      logf("warning: could not restore the Windows proxy settings: {}", off.error());
    }
  }
  logf("proxy mode stopped");
  return {};
}

void proxyMode::applyLive(const Config& config) {
  {
    std::lock_guard lock(mu_);
    wantSystemProxy_ = config.SystemProxy;
  }
  syncSystemProxy();
}

// Brings the system setting in line with what is wanted: on only while the proxy runs and the
// configuration asks for it. systemProxyMu_ keeps switches in sequence, while mu_ is dropped
// during the system call so readers are not held up.
void proxyMode::syncSystemProxy() {
  std::lock_guard switchLock(systemProxyMu_);
  bool target = false;
  bool current = false;
  std::string listen;
  {
    std::lock_guard lock(mu_);
    target = running_.load() && wantSystemProxy_;
    current = systemProxy_;
    listen = listen_;
  }
  if (target == current) return;
  if (target) {
    auto on = systemProxySwitch_.setSystemProxy(listen, true);
    if (!on) {
      if (on.error().is(errSystemProxyUnsupported())) {
        // Nothing to switch on this desktop: say so once, not at every change.
        if (!unsupportedLogged_) {
          unsupportedLogged_ = true;
          logf("{}", on.error());
        }
        return;
      }
      logf("warning: could not set the Windows system proxy: {}", on.error());
      return;
    }
    // applyLive may have changed the wish while mu_ was free. If it turned to false, that caller's
    // own sync later finds both target and current false and does nothing, so the switch just made
    // has to be undone here.
    bool keep = false;
    {
      std::lock_guard lock(mu_);
      keep = running_.load() && wantSystemProxy_;
      if (keep) systemProxy_ = true;
    }
    if (keep) {
      logf("Windows apps now use the proxy automatically ({})", listen);
    } else {
      (void)systemProxySwitch_.setSystemProxy(listen, false);
    }
    return;
  }
  if (auto off = systemProxySwitch_.setSystemProxy(listen, false); !off) {
    logf("warning: could not restore the Windows proxy settings: {}", off.error());
    // systemProxy_ stays true after a failure, so a later sync tries the restore again.
    return;
  }
  {
    std::lock_guard lock(mu_);
    systemProxy_ = false;
  }
  logf("Windows proxy settings restored");
}

// Runs on the accept task until woken, handing each client to the connection pool so that a slow
// request never delays the next accept.
void proxyMode::acceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    acceptedClient client;
    switch (waitAccept(listenFd, wakeFd, client)) {
      case acceptOutcome::woken:
        return;
      case acceptOutcome::failed:
        if (!running_.load()) return;
        // Pausing keeps a persistent accept failure from turning into a busy loop.
        std::this_thread::sleep_for(options_.acceptRetry);
        continue;
      case acceptOutcome::accepted:
        break;
    }
    // The shared pointer lets the lambda be copied while the socket keeps a single owner, which
    // handle then takes over by move.
    auto fd = std::make_shared<socketFd>(std::move(client.fd));
    connTasks_->run([this, fd, port = client.sourcePort] { handle(std::move(*fd), port); });
  }
}

bool proxyMode::systemProxyOn() {
  std::lock_guard lock(mu_);
  return systemProxy_;
}

std::string proxyMode::listenAddress() {
  std::lock_guard lock(mu_);
  return listen_;
}

void proxyMode::noteError(const Error* error) {
  if (error == nullptr) return;
  std::lock_guard lock(errMu_);
  lastError_ = error->text();
}

// The figures are read in separate steps, so under load they may differ slightly in time from one
// another.
proxyStats proxyMode::stats() {
  proxyStats out;
  {
    std::lock_guard lock(mu_);
    out.listen = listen_;
    out.links = static_cast<int64_t>(directPaths_.size());
  }
  {
    std::lock_guard lock(errMu_);
    out.lastError = lastError_;
  }
  out.running = running_.load();
  out.active = counters_.active.load();
  out.total = counters_.connTotal.load();
  out.failed = counters_.failTotal.load();
  out.up = counters_.bytesUp.load();
  out.down = counters_.bytesDown.load();
  return out;
}

// Copies both lists under mu_ and builds the figures afterwards; the shared pointers keep the
// paths alive if stop clears the list meanwhile. After a stop the configured paths still appear,
// as "ready" with zero figures.
std::vector<PathStats> proxyMode::linkStats() {
  std::vector<PathConfig> paths;
  std::vector<std::shared_ptr<directProxyPath>> direct;
  {
    std::lock_guard lock(mu_);
    paths = pathCfg_;
    direct = directPaths_;
  }
  std::vector<PathStats> out;
  out.reserve(paths.size());
  for (size_t k = 0; k < paths.size(); ++k) {
    const PathConfig& cfg = paths[k];
    PathStats s;
    s.ID = cfg.ID;
    s.Name = cfg.Name.empty() ? "Link " + std::to_string(k + 1) : cfg.Name;
    s.Kind = cfg.Kind;
    s.LocalIP = cfg.LocalIP;
    s.Enabled = cfg.Enabled;
    // This is the position in the list, not the configured priority.
    s.Priority = static_cast<int64_t>(k);
    s.State = "ready";
    s.Spark = {0, 0};
    if (k < direct.size() && direct[k]) {
      directProxyPath& p = *direct[k];
      if (p.active.load() > 0) s.State = "online";
      const int64_t rtt = p.rttMicros.load();
      // Microseconds become milliseconds, so 12500 gives 12.5; 0 stands for no measurement.
      s.RTT = rtt > 0 ? static_cast<double>(rtt) / 1000.0 : 0;
      s.BytesUp = p.bytesUp.load();
      s.BytesDown = p.bytesDown.load();
      std::lock_guard statsLock(p.statsMu);
      s.Up = p.rateUp;
      s.Down = p.rateDown;
      if (!p.spark.empty()) s.Spark = p.spark;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Stores fresh rates on each path but returns total bytes up and down summed over the paths, not
// rates. The totals start again from zero with each start, which builds new path objects.
std::pair<uint64_t, uint64_t> proxyMode::sampleRates(SteadyTime now) {
  std::vector<std::shared_ptr<directProxyPath>> direct;
  {
    std::lock_guard lock(mu_);
    direct = directPaths_;
  }
  uint64_t up = 0;
  uint64_t down = 0;
  for (const auto& path : direct) {
    if (!path) continue;
    // Each counter is read once, so the rate sample and the returned sum use the same value.
    const uint64_t pathUp = path->bytesUp.load();
    const uint64_t pathDown = path->bytesDown.load();
    {
      std::lock_guard statsLock(path->statsMu);
      const rates r = appendRateSample(path->samples, now, pathUp, pathDown);
      path->rateUp = r.up;
      path->rateDown = r.down;
      path->spark.push_back(r.up + r.down);
      if (path->spark.size() > kSparkLength) {
        // Drops the oldest points and keeps the newest kSparkLength.
        path->spark.erase(path->spark.begin(), path->spark.end() - static_cast<ptrdiff_t>(kSparkLength));
      }
    }
    up += pathUp;
    down += pathDown;
  }
  return {up, down};
}

size_t proxyMode::openRelays() { return relays_->open(); }

}  // namespace korvane
