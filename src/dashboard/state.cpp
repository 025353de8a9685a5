/*
 * Collects connection figures from the engine, the session and the proxy and turns them into the
 * dashboard's state object. statePayload first calls snapshot, then copies the histories and
 * configuration under owner.mu, and last asks the owner and proxy for the log, mode and counters.
 * Each step locks briefly and works on copies afterwards, so fields read in different steps may be
 * a moment apart. The link list comes from one source at a time: the session if there is one, else
 * a running proxy, else the configured links.
 */
#include "dashboard/state.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "bond/path_state.h"
#include "bond/sched_choose.h"
#include "bond/session.h"
#include "engine/config_json.h"
#include "engine/rfc3339.h"

namespace korvane {

namespace {

std::string clientAddress(int64_t slot) {
  return "10.77.0." + std::to_string(static_cast<uint64_t>(slot) & 0xFF);
}

// The order of the tests matters: liveness wins over the started flag, so "dead" means started but
// no longer alive, and "offline" means neither alive nor started.
std::string linkState(const pathState& link, int64_t nowUnixNanos) {
  if (link.alive(nowUnixNanos)) return "online";
  if (link.started.load()) return "dead";
  return "offline";
}

PathStats bondLinkStats(const pathState& link, int64_t nowUnixNanos) {
  PathStats out;
  out.State = linkState(link, nowUnixNanos);
  // The byte counters are atomics, read before the rate lock.
  out.BytesUp = link.bytesUp.load();
  out.BytesDown = link.bytesDown.load();
  {
    // A shared lock lets several readers in at once while keeping out a writer that holds statsMu
    // exclusively, so the two rates and the spark are copied as one consistent set.
    std::shared_lock lock(link.statsMu);
    out.Up = link.rateUp;
    out.Down = link.rateDown;
    out.Spark = link.spark;
  }
  out.ID = link.ID;
  out.Name = link.Name;
  out.Kind = link.Kind;
  out.LocalIP = link.LocalIP;
  out.Priority = link.Priority;
  out.Enabled = link.Enabled;
  // The page gets scaled figures: a stored rtt of 0.025 is reported as 25, and a stored loss of
  // 0.02 as 2.
  out.RTT = link.rtt.load() * 1000;
  out.Jitter = link.jitter.load() * 1000;
  out.Loss = link.loss.load() * 100;
  return out;
}

bool linksStripeSafely(const std::vector<std::shared_ptr<pathState>>& links, int64_t nowUnixNanos) {
  std::vector<linkView> views;
  views.reserve(links.size());
  for (const auto& link : links) {
    if (!link) continue;
    // rtt and loss are passed as stored, not in the scaled units that bondLinkStats reports, so
    // limits in stripingSafe have to be in the stored units.
    views.push_back(linkView{link->Enabled, link->alive(nowUnixNanos), link->rtt.load(),
                             link->loss.load(), link->bytesUp.load()});
  }
  return stripingSafe(views);
}

}  // namespace

stateSnapshot snapshot(engine& owner, ProxyView& proxy, SteadyTime now, int64_t nowUnixNanos) {
  stateSnapshot snap;
  std::shared_ptr<session> sess;
  SteadyTime startAt;
  Config cfg;
  {
    // Copying the shared_ptr keeps the session alive after the lock is released, even if the
    // engine drops its own reference meanwhile. The configuration is copied too, so the rest of
    // the function can read both without holding mu.
    std::lock_guard lock(owner.mu);
    snap.running = owner.running;
    sess = owner.sess;
    startAt = owner.startAt;
    cfg = owner.config;
    snap.error = owner.err;
  }
  snap.server = cfg.Server;
  snap.clientIP = clientAddress(cfg.Slot);
  {
    std::lock_guard lock(owner.updateMu);
    snap.updateRequired = owner.updateReq;
    snap.serverVersion = owner.serverVer;
  }
  // While the engine is stopped the uptime stays 0, whatever startAt still holds.
  if (snap.running) snap.uptime = std::chrono::duration<double>(now - startAt).count();

  // The test is on the session pointer, not on running. In the proxy and configuration branches
  // the session counters keep their zero defaults and bondSafe stays false.
  if (sess) {
    snap.fecRecovered = sess->fecRecover.load();
    snap.tunRead = sess->tunRead.load();
    snap.tunSent = sess->tunSent.load();
    snap.tunDropped = sess->tunDropped.load();
    snap.holesSkipped = sess->holesSkipped.load();
    const auto& links = sess->paths;
    snap.bondSafe = linksStripeSafely(links, nowUnixNanos);
    for (const auto& link : links) {
      if (!link) continue;
      PathStats stats = bondLinkStats(*link, nowUnixNanos);
      // The totals are summed from the copied records rather than from the atomics again, so they
      // match the listed links exactly even while traffic goes on.
      snap.totalUp += stats.BytesUp;
      snap.totalDown += stats.BytesDown;
      snap.paths.push_back(std::move(stats));
    }
  } else if (proxy.isRunning()) {
    snap.paths = proxy.linkStats();
    for (const PathStats& stats : snap.paths) {
      snap.totalUp += stats.BytesUp;
      snap.totalDown += stats.BytesDown;
    }
  } else if (cfg.Paths) {
    // With no session and no proxy, the position in the configuration serves as the priority: the
    // first link gets 0, the next 1, and disabled links use up a number too.
    int64_t position = 0;
    for (const PathConfig& link : *cfg.Paths) {
      PathStats stats;
      stats.ID = link.ID;
      stats.Name = link.Name;
      stats.Kind = link.Kind;
      stats.LocalIP = link.LocalIP;
      stats.Enabled = link.Enabled;
      stats.Priority = position++;
      // A link is "ready" only when it is enabled and also has a local address; an enabled link
      // with an empty LocalIP is "idle".
      stats.State = link.Enabled && !link.LocalIP.empty() ? "ready" : "idle";
      stats.Spark = {0, 0};
      snap.paths.push_back(std::move(stats));
    }
  }

  // mu is taken a second time because it had to be released before the links' statsMu was locked.
  // The rates may therefore be slightly newer than the running flag above.
  std::lock_guard lock(owner.mu);
  snap.rateUp = owner.rateUp;
  snap.rateDown = owner.rateDown;
  return snap;
}

nlohmann::ordered_json pathStatsJson(const PathStats& s) {
  nlohmann::ordered_json out;
  out["id"] = s.ID;
  out["name"] = s.Name;
  out["kind"] = s.Kind;
  out["local_ip"] = s.LocalIP;
  out["enabled"] = s.Enabled;
  out["priority"] = s.Priority;
  out["state"] = s.State;
  out["rtt"] = s.RTT;
  out["jitter"] = s.Jitter;
  out["loss"] = s.Loss;
  out["up"] = s.Up;
  out["down"] = s.Down;
  out["bytes_up"] = s.BytesUp;
  out["bytes_down"] = s.BytesDown;
  out["spark"] = s.Spark;
  return out;
}

nlohmann::ordered_json statePayload(engine& owner, ProxyView& proxy, SteadyTime now,
                                    int64_t nowUnixNanos) {
  // snapshot locks owner.mu itself, so it has to run before the block below and not inside it.
  const stateSnapshot snap = snapshot(owner, proxy, now, nowUnixNanos);
  std::vector<double> chartDown;
  std::vector<double> chartUp;
  Config cfg;
  bool reconnecting;
  {
    std::lock_guard lock(owner.mu);
    chartDown = owner.historyDown;
    chartUp = owner.historyUp;
    cfg = owner.config;
    reconnecting = owner.reconnecting;
  }
  // Both charts need two points to draw a line from the first sample on.
  if (chartDown.size() == 1) {
    // A single sample of 5 becomes 0, 5; an empty history stays empty. Only the size of chartDown
    // is tested, so this relies on both histories growing together.
    chartDown.insert(chartDown.begin(), 0.0);
    chartUp.insert(chartUp.begin(), 0.0);
  }
  const std::vector<logEntry> log = owner.activityLog();

  // Built as a map, so the keys come out sorted.
  std::map<std::string, nlohmann::ordered_json> state;
  state["running"] = snap.running;
  state["reconnecting"] = reconnecting;
  state["uptime"] = snap.uptime;
  state["server"] = snap.server;
  state["client_ip"] = snap.clientIP;
  state["rate_up"] = snap.rateUp;
  state["rate_down"] = snap.rateDown;
  state["total_up"] = snap.totalUp;
  state["total_down"] = snap.totalDown;
  state["fec_recovered"] = snap.fecRecovered;
  state["holes_skipped"] = snap.holesSkipped;
  state["bond_safe"] = snap.bondSafe;
  state["update_required"] = snap.updateRequired;
  state["server_version"] = snap.serverVersion;
  state["update_url"] = owner.updateInfo().URL;
  state["system_proxy"] = proxy.systemProxyOn();
  state["proxy_listen"] = proxy.listenAddress();
  state["tun_read"] = snap.tunRead;
  state["tun_sent"] = snap.tunSent;
  state["tun_dropped"] = snap.tunDropped;
  state["error"] = snap.error;
  auto paths = nlohmann::ordered_json::array();
  for (const PathStats& stats : snap.paths) paths.push_back(pathStatsJson(stats));
  state["paths"] = std::move(paths);
  state["chart_down"] = chartDown;
  state["chart_up"] = chartUp;
  auto logs = nlohmann::ordered_json::array();
  for (const logEntry& entry : log) {
    nlohmann::ordered_json item;
    item["at"] = localRFC3339Nano(entry.At);
    item["message"] = entry.Message;
    item["level"] = entry.Level;
    logs.push_back(std::move(item));
  }
  state["logs"] = std::move(logs);
  // The last argument turns parse exceptions off: unreadable text gives a discarded value instead
  // of a throw, and the reply then carries an empty object as its configuration.
  auto config = nlohmann::ordered_json::parse(marshalConfig(cfg, false), nullptr, false);
  state["config"] = config.is_discarded() ? nlohmann::ordered_json::object() : std::move(config);
  state["mode"] = owner.runningMode(cfg);
  state["mode_notice"] = owner.modeNote();

  const proxyStats ps = proxy.stats();
  state["proxy_running"] = ps.running;
  state["proxy_listen"] = ps.listen;
  state["proxy_links"] = ps.links;
  state["proxy_active"] = ps.active;
  state["proxy_total"] = ps.total;
  state["proxy_failed"] = ps.failed;
  state["proxy_up"] = ps.up;
  state["proxy_down"] = ps.down;
  state["proxy_last_error"] = ps.lastError;

  // An ordered_json keeps insertion order, so filling it from the map fixes the sorted order:
  // "bond_safe" comes first and "uptime" last, wherever they were assigned above. The values are
  // moved, which leaves the map's entries spent.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [key, value] : state) out[key] = std::move(value);
  return out;
}

}  // namespace korvane
