/*
 * Asks a server for its version notice over a throwaway session on one link, with a cache in
 * front. A request goes through validation, cache look-up, address resolution, dialling and
 * handshake, and a failure at one of these steps returns the unreachable result. After the
 * handshake the session's reader task delivers the notice into a shared noticeBox, whose signal
 * wakes the calling thread. The caller then sends the end message, stores the answer, and closes
 * the session before waiting for its tasks.
 */
#include "bond/preflight.h"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "bond/loops.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "common/signal.h"

namespace korvane {

namespace {

// A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
// from the port's.
std::string hostPortText(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The notice as the preflight's reader task stores it.
struct noticeBox {
  std::mutex mu;
  serverVersionInfo info;  // guarded by mu
  Signal arrived;
};

}  // namespace

std::optional<serverVersionInfo> versionCache::lookup(const std::string& key, SteadyTime now) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // An entry aged exactly 60 s is already stale. It stays in the map until store() overwrites it
  // under the same key.
  if (it == entries_.end() || now - it->second.at >= kVersionCacheLifetime) return std::nullopt;
  return it->second.info;
}

void versionCache::store(const std::string& key, serverVersionInfo info, SteadyTime now) {
  std::lock_guard lock(mu_);
  entries_[key] = entry{std::move(info), now};
}

size_t versionCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

versionCache& processVersionCache() {
  static versionCache cache;
  return cache;
}

std::string versionCacheKey(std::string_view server, int64_t port, int64_t slot) {
  return fmt::format("{}#{}", hostPortText(server, port), slot);
}

serverVersionInfo probeServerVersion(const preflightRequest& request, const preflightEnv& env,
                                     versionCache& cache) {
  const serverVersionInfo unreachable;
  if (request.server.empty() || request.psk.size() < kPreflightMinPskBytes || request.port <= 0) {
    return unreachable;
  }
  const std::string key = versionCacheKey(request.server, request.port, request.slot);
  if (auto cached = cache.lookup(key, env.now())) return *cached;

  auto server = env.resolve(hostPortText(request.server, request.port));
  if (!server) return unreachable;

  std::optional<UdpAddress> local;
  std::string localIP;
  for (const preflightLink& link : request.links) {
    if (!link.enabled || link.localIP.empty()) continue;
    // Port 0 leaves the choice of local port to the system. The first enabled link whose address
    // resolves is used; later ones are not tried.
    auto address = env.resolve(hostPortText(link.localIP, 0));
    if (!address) continue;
    local = *address;
    localIP = link.localIP;
    break;
  }
  if (!local) return unreachable;

  auto socket = env.dial(*local, *server);
  if (!socket) return unreachable;

  auto link = std::make_shared<pathState>();
  link->Name = "preflight";
  link->Kind = "lan";
  link->LocalIP = localIP;
  link->Enabled = true;
  link->started.store(true);
  link->setConn(std::move(*socket));
  // Seeded with the current time so that alive() holds at once; with 0 it would report the link
  // dead until a datagram had been authenticated.
  link->lastPong.store(unixNanos());

  pathState* links[] = {link.get()};
  const AuthKey authKey = authKeyFromPsk(request.psk);
  auto hs = clientHandshake(links, authKey, static_cast<uint8_t>(request.slot), env.handshake);
  if (!hs) {
    link->closeConn();
    return unreachable;
  }

  auto notice = std::make_shared<noticeBox>();
  auto s = newSession(static_cast<uint8_t>(request.slot), hs->hs, {link}, 10, 1, "auto",
                      [](std::span<const uint8_t>) {}, [](std::string_view) {});
  // Set before the loops start, so the reader cannot receive a notice while no handler is in
  // place.
  s->onNotice = [notice](const std::string& version, const std::string& url,
                         const std::string& message) {
    {
      std::lock_guard lock(notice->mu);
      notice->info = serverVersionInfo{version, url, message, true};
    }
    // Signalled after info is filled in and the lock released, so the woken thread finds the
    // complete notice.
    notice->arrived.close();
  };
  std::vector<TaskHandle> tasks = startSessionLoops(s, kPreflightLoopNames);

  // A time-out is no failure: info then keeps its empty texts, and the result is still marked
  // reachable below.
  notice->arrived.waitFor(env.noticeWait);

  std::array<uint8_t, kPingSize> end{};
  // Byte 0 stays zero, the index of the session's only link; the time fills the eight bytes after
  // it.
  putU64(end.data() + 1, static_cast<uint64_t>(s->clock.unixNanos()));
  s->send(0, kMsgPreflightEnd, end);
  std::this_thread::sleep_for(env.endWait);

  serverVersionInfo result;
  {
    // The reader is still running here, so the copy needs the lock. A notice that came during the
    // end wait is included too.
    std::lock_guard lock(notice->mu);
    result = notice->info;
  }
  result.reachable = true;
  cache.store(key, result, env.now());

  // Close must come before the waits: the loops end only once the session is closed, so waiting
  // first would block forever.
  s->close();
  for (const TaskHandle& task : tasks) task.wait();
  return result;
}

}  // namespace korvane
