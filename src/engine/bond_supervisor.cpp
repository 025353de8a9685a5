// Supervision of a running bond session. The supervisor ("supervisor")
// restores the ordinary routes when its session is lost and reconnects with
// growing pauses; the link watchdog ("pengawas") ends a session whose links
// all stayed silent and, when the settings allow it, hands over to proxy mode
// ("cadangan-proxy"). See bond_backend.h for why exactly one supervisor
// watches each session.
#include "common/task.h"
#include "engine/bond_backend.h"

namespace korvane {

namespace {

// Under the state mutex: whether the engine still wants the connection; when
// it does not, the supervisor is done and says so.
bool stillWanted(engine& owner) {
  std::lock_guard lock(owner.mu);
  if (!owner.want) owner.reconnecting = false;
  return owner.want;
}

}  // namespace

void bondModeBackend::supervise(engine& owner, std::shared_ptr<session> s) {
  auto pause = timings_.supervisorPause;
  bool lost = false;  // this supervisor has taken over its lost session
  for (;;) {
    s->done.wait();
    {
      std::lock_guard lock(owner.mu);
      if (!owner.want) {
        owner.reconnecting = false;
        return;
      }
      // Someone else already tore the watched session down (a stop, then a
      // new start that may still be under way while this task wakes): the
      // new connection has its own watcher. Only the first time: after its
      // own teardown the engine holds no session while this one retries.
      if (!lost && owner.sess != s) return;
      if (owner.running && owner.sess != s) return;
      lost = true;
      owner.reconnecting = true;
    }
    owner.logf("session lost - restoring local routes; next tunnel attempt in {}s",
               std::chrono::duration_cast<std::chrono::seconds>(pause).count());
    {
      std::lock_guard run(owner.runMu);
      bool replaced;
      {
        std::lock_guard lock(owner.mu);
        replaced = owner.running && owner.sess != s;
      }
      if (!replaced) (void)owner.teardown();  // "not running" is fine here
    }
    if (!stillWanted(owner)) return;
    // Application shutdown ends the pause early; stop() has cleared `want`.
    owner.stopSignal()->waitFor(pause);
    if (!stillWanted(owner)) return;

    auto up = owner.startInternal();
    if (up) {
      {
        std::lock_guard lock(owner.mu);
        owner.reconnecting = false;
      }
      owner.logf("tunnel reconnected");
      return;  // the new session's own supervisor takes over
    }
    if (up.error().is(errConnectionCancelled()) || up.error().text() == "connection cancelled" ||
        up.error().is(errAlreadyRunning()) || !stillWanted(owner)) {
      std::lock_guard lock(owner.mu);
      owner.reconnecting = false;
      return;
    }
    owner.logf("reconnect attempt failed: {}; ordinary Windows routes are restored", up.error());
    pause = nextSupervisorPause(pause, timings_.supervisorPauseMax);
  }
}

void bondModeBackend::pathWatchdog(engine& owner, std::shared_ptr<session> s) {
  int silent = 0;
  for (;;) {
    if (s->done.waitFor(timings_.watchdogTick)) return;
    const int64_t now = s->clock.unixNanos();
    bool anyAlive = false;
    for (const auto& link : s->paths) {
      if (link->alive(now)) {
        anyAlive = true;
        break;
      }
    }
    if (anyAlive) {
      silent = 0;
      continue;
    }
    if (++silent < kWatchdogSilentTicks) continue;

    owner.logf("all links down for {} seconds", silent * kWatchdogTickSeconds);
    const Config cfg = owner.getConfig();
    if (cfg.Mode == "bond" && cfg.BondFallbackProxy) {
      owner.logf("switching to proxy mode (Settings: bond fallback is on)");
      s->close();
      engine* ownerPtr = &owner;
      remember(safeGo(kTaskProxyFallback, [ownerPtr, cfg] {
        (void)ownerPtr->stop();
        auto fallback = ownerPtr->runProxyFallback("Bond connection lost - running in proxy mode", cfg);
        if (!fallback) {
          ownerPtr->logf("proxy fallback failed: {}", fallback.error());
          ownerPtr->setError("bond connection lost and proxy mode failed: " + fallback.error().text());
        }
      }));
    } else {
      s->close();
    }
    return;
  }
}

}  // namespace korvane
