// proxyMode: the local SOCKS5 and HTTP proxy on 127.0.0.1 that dials every
// proxied TCP connection directly through one of the PC's adapters, least
// busy first. One per process, created with the engine and never freed in the
// program (tests destroy theirs after stop).
//
// Tasks: "proxy-accept" accepts clients while running; "proxy-conn", one per
// client in progress (kept a while for the next client, see task_pool.h), reads its request (SOCKS5 or HTTP, chosen by the first byte), dials
// and answers, then hands both sockets to the relay loop; "proxy-relay" is
// that loop: one epoll thread that copies bytes for every open connection, so
// an idle connection costs a few hundred bytes instead of two threads and
// their buffers. Relays outlive stop: they end when their peers end them.
//
// Locks: lifecycleMu_ (serialises start and stop, so of two starts at once
// the second sees the first running instead of racing it for the port)
// before systemProxyMu_ (serialises switching the system proxy, and stop)
// before mu_ (the fields marked "mu" below). mu_ is held only for copies and
// flag updates, never across dialling, socket I/O or a system-proxy call.
// Counters are atomics read without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/task.h"
#include "dashboard/proxy_view.h"
#include "engine/engine.h"
#include "net/adapters.h"
#include "proxy/direct_path.h"
#include "proxy/pinned_path.h"
#include "proxy/proxy_host.h"
#include "proxy/socket_fd.h"
#include "proxy/system_proxy.h"
#include "proxy/task_pool.h"
#include "proxy/tcp_dialer.h"

namespace korvane {

inline constexpr size_t kMaxProxyPaths = 8;
inline constexpr int kDefaultProxyPort = 7789;

class relayLoop;

struct proxyOptions {
  // A client must send its first byte within this time.
  std::chrono::milliseconds firstByteWait{15000};
  // ...and the rest of its request within this time after the first byte, so a
  // client that stalls mid-request does not hold its task.
  std::chrono::milliseconds requestWait{15000};
  std::chrono::milliseconds connectTimeout{12000};
  // After the client ends its upload, the reply may flow this much longer;
  // after the destination ends, the client's upload may.
  std::chrono::milliseconds waitAfterUp{30000};
  std::chrono::milliseconds waitAfterDown{5000};
  std::chrono::milliseconds acceptRetry{20};
  // A "proxy-conn" task waits this long for the next client before it ends.
  std::chrono::milliseconds connTaskIdle{10000};
  // The clock of dial decisions (connect times, lost-dial memory); socket
  // waits always use the steady clock.
  std::function<SteadyTime()> clock = steadyNow;
};

// The proxy's path list for `config` (see proxyMode::start).
std::vector<PathConfig> proxyPathConfigs(const Config& config, AdapterScanner& scanner);

class proxyMode : public ProxyBackend, public ProxyView {
 public:
  proxyMode(ProxyHost& host, AdapterScanner& scanner, TcpDialer& dialer, SystemProxy& systemProxy,
            PinnedPathLookup& apps, proxyOptions options = {});
  ~proxyMode() override;
  proxyMode(const proxyMode&) = delete;
  proxyMode& operator=(const proxyMode&) = delete;

  // ProxyBackend
  Result<void> start(const Config& config) override;
  Result<void> stop() override;
  bool isRunning() override { return running_.load(); }
  void applyLive(const Config& config) override;

  // ProxyView
  bool systemProxyOn() override;
  std::string listenAddress() override;
  proxyStats stats() override;
  std::vector<PathStats> linkStats() override;
  std::pair<uint64_t, uint64_t> sampleRates(SteadyTime now) override;

  void noteError(const Error* error);

  // An outbound connection for `target` ("host:port") through the best path;
  // on success the path's active count has been raised by one.
  struct dialed {
    dialedSocket socket;
    std::shared_ptr<directProxyPath> path;
  };
  Result<dialed> dialDirect(const std::string& target, int sourcePort);

  // Serves one accepted client until it is handed to the relay loop or done.
  void handle(socketFd client, int sourcePort);

  // Index of the path the client's application is pinned to, or -1.
  int linkForApp(int sourcePort);
  void logAppFocus(int sourcePort, size_t index);

  // Relays currently held by the relay loop (tests, bench).
  size_t openRelays();

 private:
  void acceptLoop(int listenFd, int wakeFd);
  void syncSystemProxy();
  void relayDirect(socketFd client, std::string pending, dialed outbound);
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    host_.log(fmt::format(format, std::forward<Args>(args)...));
  }

  ProxyHost& host_;
  AdapterScanner& scanner_;
  TcpDialer& dialer_;
  SystemProxy& systemProxySwitch_;
  PinnedPathLookup& apps_;
  const proxyOptions options_;

  std::mutex lifecycleMu_;
  std::mutex systemProxyMu_;
  std::mutex mu_;
  std::vector<PathConfig> pathCfg_;                           // mu
  std::vector<std::shared_ptr<directProxyPath>> directPaths_; // mu
  bool direct_ = false;                                       // mu
  std::string listen_;                                        // mu
  socketFd listener_;                                         // mu (owned by the accept task while it runs)
  int acceptWake_ = -1;                                       // mu: eventfd that ends the accept task
  TaskHandle acceptTask_;                                     // mu
  std::set<std::string> focusSeen_;                           // mu
  bool wantSystemProxy_ = false;                              // mu
  bool systemProxy_ = false;                                  // mu
  bool unsupportedLogged_ = false;                            // systemProxyMu
  std::mutex errMu_;      // taken alone
  std::string lastError_; // errMu

  std::atomic<bool> running_{false};
  std::atomic<uint32_t> directCursor_{0};
  proxyCounters counters_;
  std::unique_ptr<relayLoop> relays_;
  // Declared last so it is destroyed first: its jobs use everything above.
  std::unique_ptr<taskPool> connTasks_;
};

}  // namespace korvane
