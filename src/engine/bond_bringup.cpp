// The bond bring-up. It runs in the caller's task with the engine's run mutex
// held (engine::startInternal took it and checked `running` and `want`).
//
// Order: adapter refresh, preflight (only for a mode text other than "bond"
// and "proxy"), proxy mode or the bond settings checks, then, with the
// clean-up armed: link states, host routes, link sockets, tunnel, missing
// interface indexes, pinning, handshake, session, app focus. Once the engine's
// fields name the new session the clean-up is disarmed and the tasks start;
// failures after that point are undone by a full teardown.
#include <algorithm>

#include "bond/loops.h"
#include "common/log.h"
#include "common/task.h"
#include "common/version.h"
#include "engine/bond_backend.h"
#include "engine/config_rules.h"

namespace korvane {

namespace {

std::string dottedIP(const UdpAddress& address) {
  return fmt::format("{}.{}.{}.{}", address.ip[0], address.ip[1], address.ip[2], address.ip[3]);
}

Error notAcceptedError(const UpdateInfo& info) {
  return Error(fmt::format("this client ({}) is not accepted by server {} - update at {}",
                           kClientVersion, info.ServerVersion, info.URL));
}

// How often the wait for the version notice looks at the recorded notice.
constexpr auto kNoticeLook = std::chrono::milliseconds(20);

// Waits up to `limit` for the server's first version notice. The session
// signals it only once its handler has returned, which for another version is
// after the user dismissed the message box; the notice itself is recorded
// before the box is shown, so a refused version counts as heard at once.
bool waitForNotice(engine& owner, session& s, std::chrono::nanoseconds limit) {
  const SteadyTime end = steadyNow() + limit;
  while (true) {
    const SteadyTime slice = std::min(end, steadyNow() + kNoticeLook);
    if (s.noticeCh.waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(slice - steadyNow()))) return true;
    if (owner.updateInfo().Required) return true;
    if (steadyNow() >= end) return false;
  }
}

}  // namespace

// What the bring-up made so far, undone in the documented order while armed.
struct bondModeBackend::bringUp {
  bondModeBackend& backend;
  Config cfg;
  std::string serverIP;
  std::vector<PathConfig> addedRoutes;  // links whose host route this bring-up added
  std::vector<std::shared_ptr<pathState>> links;
  std::shared_ptr<tunDevice> tun;
  std::shared_ptr<session> sess;
  bool armed = false;

  ~bringUp() {
    if (!armed) return;
    if (sess) sess->close();
    if (tun) {
      if (auto closed = tun->Close(); !closed) writeLogf("bring-up clean-up: TUN close: {}", closed.error());
    }
    for (const auto& link : links) link->closeConn();
    for (const PathConfig& link : addedRoutes) backend.removeHostRoute(serverIP, link);
  }
};

Result<void> bondModeBackend::startInternal(engine& owner, const Config& config) {
  bringUp up{*this, config, {}, {}, {}, {}, {}, false};
  Config& cfg = up.cfg;

  // Adapter refresh: stored addresses, gateways and indexes follow the system.
  if (cfg.Paths && !cfg.Paths->empty()) {
    auto adapters = system_.scanner->scanAdapters();
    if (!adapters) {
      owner.logf("adapter refresh unavailable; using saved metadata: {}", adapters.error());
    } else {
      RefreshedPaths refreshed = refreshPathMetadata(*cfg.Paths, *adapters);
      if (refreshed.changed) {
        cfg.Paths = refreshed.paths;
        {
          // The stored record is refreshed as it stands now, not as it stood
          // when this bring-up took its copy, so a change saved meanwhile
          // (an app rule, say) is neither undone in memory nor in the file.
          std::lock_guard edit(owner.configEditMu);
          Config stored = owner.getConfig();
          if (stored.Paths) stored.Paths = refreshPathMetadata(*stored.Paths, *adapters).paths;
          {
            std::lock_guard lock(owner.mu);
            owner.config.Paths = stored.Paths;
          }
          system_.saveConfig(stored);
        }
        owner.logf("refreshed saved adapter addresses, gateways, and interface indexes from the current scan");
      }
    }
  }

  // Preflight only for a mode text that is neither of the two.
  const bool preflight = cfg.Mode != "bond" && !(cfg.Mode == "proxy" && cfg.ProxyDirect);
  if (preflight) {
    const serverVersionInfo info = system_.probeVersion(cfg);
    if (!info.version.empty()) {
      handleNotice(owner, info.version, info.url, info.message);
      const UpdateInfo state = owner.updateInfo();
      if (state.Required) return fail(notAcceptedError(state));
      owner.logf("server version {} matches this client", info.version);
    } else if (!info.reachable) {
      owner.logf("version check: server did not answer the handshake (older server or wrong address)");
    }
  }

  if (cfg.Mode == "proxy") {
    Result<void> started = owner.proxy ? owner.proxy->start(cfg)
                                       : Result<void>(fail("proxy mode is not available in this build"));
    if (!started) {
      owner.setError(started.error().text());
      return started;
    }
    std::lock_guard lock(owner.mu);
    owner.running = true;
    owner.reconnecting = false;
    owner.startAt = steadyNow();
    owner.err.clear();
    owner.activeMode = "proxy";
    owner.modeNotice.clear();
    return {};
  }

  if (cfg.Server.empty()) return fail("server address is empty");
  if (cfg.PSK.size() < 8) return fail("PSK too short (minimum 8 characters)");
  auto server = system_.resolve(fmt::format("{}:{}", cfg.Server, cfg.Port));
  if (!server) return wrapFail("invalid server address: %w", server.error());
  up.serverIP = dottedIP(*server);
  const auto [fecK, fecP] = parseFEC(cfg.FEC);

  up.armed = true;

  // Link states: Priority is the position in the configured list, disabled
  // links included.
  if (cfg.Paths) {
    int64_t position = 0;
    for (const PathConfig& link : *cfg.Paths) {
      const int64_t priority = position++;
      if (!link.Enabled || link.LocalIP.empty()) continue;
      auto state = std::make_shared<pathState>();
      state->ID = link.ID;
      state->Name = link.Name;
      state->Kind = link.Kind;
      state->LocalIP = link.LocalIP;
      state->Priority = priority;
      state->IfIndex = link.IfIndex;
      state->Enabled = true;
      up.links.push_back(std::move(state));
    }
  }
  if (up.links.empty()) return fail("no adapter selected");
  if (up.links.size() > kMaxLinks) up.links.resize(kMaxLinks);

  // Host routes for every enabled link, the limit of eight notwithstanding.
  for (const PathConfig& link : *cfg.Paths) {
    if (!link.Enabled) continue;
    if (auto added = preparePathRoute(*system_.runner, up.serverIP, link, system_.nameOf); !added) {
      writeLogf("host route for {} ({}): {}", link.Name, link.LocalIP, added.error());
    } else if (*added) {
      up.addedRoutes.push_back(link);
    }
  }

  for (const auto& link : up.links) {
    auto local = system_.resolve(link->LocalIP + ":0");
    if (!local) return wrapFail(fmt::format("invalid adapter IP {}: %w", link->LocalIP), local.error());
    auto socket = system_.openLinkSocket(*local, static_cast<int>(kLinkSocketBufferBytes));
    if (!socket) {
      return wrapFail(fmt::format("cannot open link {} ({}): %w", link->Name, link->LocalIP), socket.error());
    }
    link->setConn(std::move(*socket));
    link->remote = *server;
  }

  const std::string tunAddress = fmt::format("10.77.0.{}", cfg.Slot);
  auto tun = system_.openTun(tunAddress, static_cast<int>(cfg.MTU));
  if (!tun) return wrapFail("cannot open TUN device: %w", tun.error());
  up.tun = std::move(*tun);

  // A link saved without an interface index borrows the scan's for this
  // connection only.
  const bool missingIndex =
      std::any_of(up.links.begin(), up.links.end(), [](const auto& link) { return link->IfIndex < 1; });
  if (missingIndex) {
    if (auto adapters = system_.scanner->scanAdapters(); adapters) {
      for (const auto& link : up.links) {
        if (link->IfIndex >= 1) continue;
        for (const detectedAdapter& adapter : *adapters) {
          if (adapter.IfIndex >= 1 && adapter.LocalIP == link->LocalIP) {
            link->IfIndex = adapter.IfIndex;
            owner.logf("{} ({}): interface index #{} taken from the adapter scan", link->Name, link->LocalIP,
                       link->IfIndex);
            break;
          }
        }
      }
    }
  }

  for (const auto& link : up.links) {
    auto socket = link->conn();
    if (auto pinned = system_.pin(socket.get(), static_cast<int>(link->IfIndex), link->LocalIP); !pinned) {
      owner.logf(
          "{} ({}): could not pin the outgoing interface ({}) - Windows may send this link through the "
          "default adapter; re-pick the adapter in Settings so its interface index is stored",
          link->Name, link->LocalIP, pinned.error());
    } else {
      owner.logf("{} ({}): outgoing interface pinned to #{}", link->Name, link->LocalIP, link->IfIndex);
    }
  }

  std::vector<pathState*> raw;
  for (const auto& link : up.links) raw.push_back(link.get());
  const uint8_t slot = static_cast<uint8_t>(cfg.Slot);
  auto hs = clientHandshake(raw, authKeyFromPsk(cfg.PSK), slot, system_.handshake);
  if (!hs) return wrapFail("handshake failed: %w (check server, port, PSK and slot)", hs.error());

  owner.logf("handshake OK with {}, slot {}, tunnel address {}", cfg.Server, cfg.Slot, tunAddress);
  if (up.links.size() > 1 && hs->linkIndex < up.links.size()) {
    owner.logf("handshake answered on link {} - all links are registered right after this",
               up.links[hs->linkIndex]->LocalIP);
  }

  const int64_t now = unixNanos();
  for (const auto& link : up.links) {
    link->started.store(true);
    link->lastPong.store(now);
  }

  engine* ownerPtr = &owner;
  up.sess = newSession(
      slot, hs->hs, up.links, fecK, fecP, cfg.Strategy,
      [this, ownerPtr](std::span<const uint8_t> packet) { writeTunnel(*ownerPtr, packet); },
      [ownerPtr](std::string_view line) { ownerPtr->logf("{}", line); });
  up.sess->onNotice = [this, ownerPtr](const std::string& version, const std::string& url,
                                       const std::string& message) {
    handleNotice(*ownerPtr, version, url, message);
  };
  up.sess->deliverFlush = [ownerPtr] {
    std::shared_ptr<tunDevice> device;
    {
      std::lock_guard lock(ownerPtr->mu);
      device = ownerPtr->tun;
    }
    if (device) device->flushWrites();
  };
  up.sess->sendConfig(static_cast<int>(cfg.MTU));

  if (!cfg.AppRules.empty()) {
    if (system_.apps) {
      system_.apps->startAppTracker();
      std::weak_ptr<appFocusRouter> apps = system_.apps;
      const auto links = up.links;
      up.sess->appPath = [apps, links, ownerPtr](std::span<const uint8_t> packet) {
        auto router = apps.lock();
        if (!router) return -1;
        std::vector<AppRule> rules;
        {
          std::lock_guard lock(ownerPtr->mu);
          rules = ownerPtr->config.AppRules;
        }
        return router->routeApp(links, rules, packet);
      };
      owner.logf("app focus active: {} rule(s)", cfg.AppRules.size());
    } else {
      writeLogf("app focus: no app tracker in this build - {} rule(s) not applied", cfg.AppRules.size());
    }
  }

  const std::shared_ptr<session> s = up.sess;
  {
    std::lock_guard lock(owner.mu);
    owner.serverIP = up.serverIP;
    owner.hostRoutes = up.addedRoutes;
    owner.tun = up.tun;
    owner.sess = s;
    owner.paths = up.links;
    owner.running = true;
    owner.reconnecting = false;
    owner.startAt = steadyNow();
    owner.err.clear();
  }
  up.armed = false;

  for (size_t i = 0; i < up.links.size(); ++i) {
    remember(safeGo("path-reader", [s, i] { readPathLoop(*s, i, *s->paths[i]); }));
  }
  pingAll(*s);
  remember(safeGo("ping", [s] { pingLoop(*s); }));
  remember(safeGo("path-report", [s] { reportPaths(*s); }));
  remember(safeGo("reorder", [s] { reorderLoop(*s); }));
  remember(safeGo(kTaskTunRead, [this, ownerPtr, s] { readTunnel(*ownerPtr, *s); }));
  const int mtu = static_cast<int>(cfg.MTU);
  remember(safeGo(kTaskMtuTest, [this, ownerPtr, s, mtu] { mtuSelfTest(*ownerPtr, *s, mtu); }));

  if (cfg.Mode == "bond") {
    if (!waitForNotice(owner, *s, timings_.versionWait)) {
      owner.logf("version check failed: server sent no version notice - refusing connection");
      (void)owner.teardown();
      const std::string text =
          fmt::format("relay version could not be verified: the server sent no version notice; update the "
                      "relay to {} and reconnect",
                      kClientVersion);
      owner.setError(text);
      return fail(text);
    }
    const UpdateInfo state = owner.updateInfo();
    if (state.Required) {
      (void)owner.teardown();
      Error refused = notAcceptedError(state);
      owner.setError(refused.text());
      return fail(refused);
    }
    owner.logf("server version {} matches this client (checked on the live session)", state.ServerVersion);
  }

  if (cfg.AutoStop) {
    remember(safeGo(kTaskWatchdog, [this, ownerPtr, s] { pathWatchdog(*ownerPtr, s); }));
    remember(safeGo(kTaskSupervisor, [this, ownerPtr, s] { supervise(*ownerPtr, s); }));
  }

  {
    std::lock_guard lock(owner.mu);
    owner.activeMode = "bond";
    owner.modeNotice.clear();
  }
  owner.logf("tunnel active: {} links, FEC {}, MTU {}, scheduler {}", up.links.size(), cfg.FEC, cfg.MTU,
             cfg.Strategy);
  return {};
}

}  // namespace korvane
