// dialDirect: which path a new connection leaves through and how it is
// dialled there (interface pin and source address, with one fallback each
// way), plus the app-focus look-up it starts with.
#include <arpa/inet.h>

#include <charconv>

#include "common/strings.h"
#include "proxy/dial_order.h"
#include "proxy/proxy_mode.h"

namespace korvane {

namespace {

std::optional<ipv4Address> parseIPv4(std::string_view text) {
  in_addr address{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), &address) != 1) return std::nullopt;
  ipv4Address out;
  std::memcpy(out.data(), &address.s_addr, 4);
  return out;
}

std::string ipv4Text(const ipv4Address& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

int64_t nanosOf(SteadyTime t) { return steadyNanos(t); }

// The target's address and port. Direct mode dials IPv4 only, so an IPv6
// target fails here, on every path.
Result<std::pair<ipv4Address, uint16_t>> resolveTarget(TcpDialer& dialer, const std::string& target) {
  // The last colon separates the port, so "[::1]:443" splits into "[::1]" and "443".
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return failf("address {}: missing port in address", target);
  std::string_view host = std::string_view(target).substr(0, colon);
  const std::string_view portText = std::string_view(target).substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is not a digit, so "80x" parses as 80 and is
  // caught only by comparing `end` with the end of the text. 70000 fits an unsigned and needs the
  // range check.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return failf("address {}: invalid port", target);
  }
  // Brackets come off before the colon test, so "[::1]" is refused as IPv6 without a look-up.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.find(':') != std::string_view::npos) {
    return failf("dial tcp4 {}: no IPv4 address (direct mode dials IPv4 only)", target);
  }
  auto ip = dialer.resolve(host);
  if (!ip) return wrapFail("dial tcp4 " + target + ": %w", ip.error());
  return std::pair{*ip, static_cast<uint16_t>(port)};
}

}  // namespace

// Tries the paths one after another in the order candidateOrder gives and returns the first socket
// that connects, together with its path record. The caller inherits one count in that record's
// `active`, added here on success.
Result<proxyMode::dialed> proxyMode::dialDirect(const std::string& target, int sourcePort) {
  std::vector<PathConfig> paths;
  std::vector<std::shared_ptr<directProxyPath>> direct;
  {
    // Both lists are copied in one locked step and the lock is released before any dialling, which
    // may block for the whole connect time-out. The shared_ptr copies keep the path records alive
    // even if the proxy is stopped or reconfigured meanwhile.
    std::lock_guard lock(mu_);
    paths = pathCfg_;
    direct = directPaths_;
    if (!running_.load() || !direct_) return fail("local direct Proxy is not running");
  }
  if (paths.empty()) return fail("no local adapter path is available");

  // linkForApp locks mu_ itself, so it must run after the block above has let go of it.
  const int appIndex = linkForApp(sourcePort);
  const SteadyTime now = options_.clock();
  std::vector<dialCandidate> view(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // A path without a record keeps the default candidate, which looks idle and may sort early;
    // the dial loop skips it.
    if (i >= direct.size() || !direct[i]) continue;
    // Connects under way count: a burst of connections (a browser opens
    // several at once) would otherwise all see the same least busy path.
    view[i].active = direct[i]->active.load() + direct[i]->dialing.load();
    const int64_t lost = direct[i]->lostDialAt.load();
    // 0 means no lost dial, so it is tested before the subtraction. With the 30 s memory, a loss
    // 20 s ago counts and one 31 s ago does not.
    view[i].lostRecently =
        lost != 0 && nanosOf(now) - lost < std::chrono::nanoseconds(kLostDialMemory).count();
  }
  // Each call moves the cursor on by one, so equally busy paths take turns at being first.
  const std::vector<size_t> order = candidateOrder(view, directCursor_.fetch_add(1), appIndex);

  // The name is resolved once for all paths. A failure is not returned here: each attempt reports
  // it, so the final error carries an adapter name like any other dial failure.
  auto resolved = resolveTarget(dialer_, target);
  std::optional<Error> lastError;
  std::vector<size_t> failed;
  for (size_t index : order) {
    if (index >= direct.size() || !direct[index]) continue;
    directProxyPath& path = *direct[index];
    const PathConfig& cfg = paths[index];

    // One attempt on one path, with at most one retry. It touches neither `active` nor `dialing`;
    // the loop below counts around it, so each early return here is covered.
    auto attempt = [&]() -> std::expected<dialedSocket, Error> {
      std::optional<ipv4Address> source;
      if (!cfg.LocalIP.empty()) {
        source = parseIPv4(cfg.LocalIP);
        if (!source) return std::unexpected(Error(fmt::format("adapter {} has an invalid IPv4 address", cfg.Name)));
      }
      if (!resolved) return std::unexpected(resolved.error());
      dialSpec request;
      request.target = target;
      request.ip = resolved->first;
      request.port = resolved->second;
      request.source = source;
      request.ifIndex = cfg.IfIndex > 0 ? static_cast<int>(cfg.IfIndex) : 0;
      request.timeout = options_.connectTimeout;
      const SteadyTime started = options_.clock();
      bool fallbackUsed = false;
      auto first = dialer_.dial(request);
      std::expected<dialedSocket, Error> result = first ? std::expected<dialedSocket, Error>(std::move(*first))
                                                        : std::unexpected(first.error().error);
      // Only a path with an interface index has two constraints, pin and source address, and so
      // one that can be dropped while the other still holds the connection to the adapter.
      if (!first && cfg.IfIndex > 0) {
        if (first.error().pinFailed) {
          // The pin was refused: retry without it, still bound to the adapter's source address.
          dialSpec retry = request;
          retry.ifIndex = 0;
          auto second = dialer_.dial(retry);
          if (second) {
            result = std::move(*second);
            fallbackUsed = true;
          } else {
            result = std::unexpected(Error::wrap(
                "interface pin failed (" + first.error().error.text() + "); source-bound retry failed (%w)",
                second.error().error));
          }
        } else if (isInvalidSocketArgument(&first.error().error)) {
          // The source address was refused: keep the pin and let the system choose the address.
          dialSpec retry = request;
          retry.source.reset();
          auto second = dialer_.dial(retry);
          if (!second) {
            result = std::unexpected(Error::wrap(
                "source bind failed (" + first.error().error.text() + "); interface-bound retry failed (%w)",
                second.error().error));
          } else if (!source || second->localIP != *source) {
            result = std::unexpected(Error(fmt::format("selected interface fallback used unexpected local address {} (wanted {})",
                                                       ipv4Text(second->localIP), cfg.LocalIP)));
          } else {
            result = std::move(*second);
            fallbackUsed = true;
          }
        }
      }
      if (!result) return result;
      bool expected = false;
      // The exchange from false to true succeeds for one caller only, so the message appears once
      // per path record however many connections use the fallback.
      if (fallbackUsed && path.pinFallbackLogged.compare_exchange_strong(expected, true)) {
        logf("proxy: {} interface pin was rejected; using a source-bound fallback for {} (check the refreshed "
             "adapter index if this link still fails)",
             cfg.Name, cfg.LocalIP);
      }
      // Measured from before the first dial, so a connection made by the fallback includes the
      // time the refused attempt took.
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(options_.clock() - started).count();
      int64_t old = path.rttMicros.load();
      // Connections finishing together may update the average at once. A failed exchange reloads
      // `old` and the average is computed again, so no sample is lost: 20000 smoothed with 40000
      // gives 25000.
      while (!path.rttMicros.compare_exchange_weak(old, smoothConnectTime(old, elapsed))) {
      }
      logf("proxy: link {} ({}) -> {} TCP CONNECTED in {:.1f} ms", cfg.Name, cfg.LocalIP, target,
           static_cast<double>(elapsed) / 1000.0);
      return result;
    };

    // Raised before the attempt so that dials starting meanwhile see this path as busier.
    path.dialing.fetch_add(1);
    auto outcome = attempt();
    if (outcome) path.active.fetch_add(1);  // before the dial stops counting: no gap
    path.dialing.fetch_sub(1);
    if (!outcome) {
      lastError = Error::wrap(fmt::format("{} ({}): %w", cfg.Name, cfg.LocalIP), outcome.error());
      logf("proxy: link {} ({}) -> {} TCP FAILED: {}", cfg.Name, cfg.LocalIP, target, outcome.error());
      failed.push_back(index);
      continue;
    }

    // A completed connect clears the mark at once, without waiting for the 30 s to pass.
    path.lostDialAt.store(0);
    // The paths that failed this target before another reached it are the
    // suspects; a target that no path reaches marks none.
    const int64_t stamp = std::max<int64_t>(nanosOf(options_.clock()), 1);
    // Indexes in `failed` got past the record check at the top of the loop, so they can be used
    // directly.
    for (size_t lost : failed) direct[lost]->lostDialAt.store(stamp);
    if (sourcePort > 0 && appIndex >= 0 && static_cast<size_t>(appIndex) == index) logAppFocus(sourcePort, index);
    return dialed{std::move(*outcome), direct[index]};
  }
  // With several failures only the last path's error is returned; the earlier ones are in the log.
  if (lastError) return fail(*lastError);
  // Reached only when no path in the order had a record, so nothing was dialled.
  return fail("no local adapter could reach the destination");
}

// The index of the path the rules give to the application behind `sourcePort`, or -1 for no
// preference, which candidateOrder ignores. Without rules it returns before the port's owner is
// looked up.
int proxyMode::linkForApp(int sourcePort) {
  if (sourcePort <= 0) return -1;
  std::vector<PathConfig> paths;
  {
    std::lock_guard lock(mu_);
    paths = pathCfg_;
  }
  const Config config = host_.currentConfig();
  if (config.AppRules.empty()) return -1;
  return apps_.linkForApp(sourcePort, paths, config.AppRules);
}

// Logs an application's path the first time its executable is seen. The executable is looked up
// before mu_ is taken, so the lock covers only the set and the name.
void proxyMode::logAppFocus(int sourcePort, size_t index) {
  const std::string exe = apps_.executableForPort(sourcePort);
  if (exe.empty()) return;
  bool fresh = false;
  std::string pathName;
  {
    std::lock_guard lock(mu_);
    fresh = focusSeen_.insert(exe).second;
    // The configuration may have changed since the dial copied it, so the index is checked again.
    if (index < pathCfg_.size()) pathName = pathCfg_[index].Name;
  }
  if (fresh) logf("proxy app focus: {} -> {}", exe, pathName);
}

}  // namespace korvane
