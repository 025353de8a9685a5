// engine: the one owner of the connection. It holds the configuration, which
// mode runs, the bond session and tunnel device, the activity log, the last
// error, the tunnel pump's counters and the server's version notice, and runs
// the lifecycle: start (with the fallback from bond to proxy mode), stop,
// teardown, and applying new settings live or by reconnecting with retries.
//
// The parts it drives are reached through two interfaces it owns, so the
// lifecycle is independent of them: BondBackend (the bring-up proper and the
// session and route operations of bond mode) and ProxyBackend (proxy mode).
//
// Locks (every operation may be called from any thread):
//   runMu     serialises bring-up and teardown; held for the whole bring-up.
//   mu        the state fields marked "mu" below; held only for short reads and
//             writes, never across a call into a backend, a device, the network
//             or a log call.
//   logMu     `logs`; taken alone.
//   updateMu  the four version fields; taken alone.
//   configEditMu  one read-change-store of `config` at a time (see below).
// Order: runMu before configEditMu before mu. logMu and updateMu are never taken while mu is held.
// The four pump counters are atomics updated without a lock.
//
// The state fields are public so that the bring-up, the tunnel pump and the
// dashboard's state payload, which all work on the engine's state, can reach
// them; each must be touched only under the lock named beside it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/error.h"
#include "common/rate_point.h"
#include "common/signal.h"
#include "engine/config_model.h"
#include "net/tun.h"

namespace korvane {

class session;
class pathState;
class engine;

// One activity-log entry (JSON keys "at", "message", "level").
struct logEntry {
  std::chrono::system_clock::time_point At;
  std::string Message;
  std::string Level;  // always "info"
};

// The server's last version notice as the dashboard shows it (JSON keys
// "required", "server_version", "url", "message").
struct UpdateInfo {
  bool Required = false;
  std::string ServerVersion;
  std::string URL;
  std::string Message;
};

// Proxy mode as the engine drives it. Implementations are thread-safe.
class ProxyBackend {
 public:
  virtual ~ProxyBackend() = default;
  // Starts the local proxy with `config`; an error leaves proxy mode stopped.
  virtual Result<void> start(const Config& config) = 0;
  // Stops it and restores the system proxy settings.
  virtual Result<void> stop() = 0;
  // The proxy's own running flag.
  virtual bool isRunning() = 0;
  // Takes the live-changeable settings (the system-proxy wish) from `config`.
  virtual void applyLive(const Config& config) = 0;
};

// Bond mode's parts as the engine drives them. Implementations are thread-safe.
class BondBackend {
 public:
  virtual ~BondBackend() = default;
  // The bring-up after the engine's own checks: called by engine::startInternal
  // with runMu held, the engine not running, `want` true and `config` the copy
  // taken then. It runs proxy mode itself when `config.Mode` is "proxy". On
  // success it has set the engine's state (running, activeMode, tun, sess,
  // paths, ...) under mu; on failure it has undone everything it did.
  virtual Result<void> startInternal(engine& owner, const Config& config) = 0;
  // Ends a session taken out of the engine by teardown.
  virtual void closeSession(session& s) = 0;
  // The session's scheduling strategy ("auto" when unset) and its change.
  virtual std::string sessionStrategy(session& s) = 0;
  virtual void setSessionStrategy(session& s, const std::string& strategy) = 0;
  // Tells the server the tunnel's MTU through the session's configuration message.
  virtual void sendSessionConfig(session& s, int mtu) = 0;
  // Removes the host route of `link` to `serverIP`; does nothing when the
  // address, the link's gateway or its interface index is missing.
  virtual void removeHostRoute(const std::string& serverIP, const PathConfig& link) = 0;
};

// Errors the engine's callers tell apart (compare with Error::is).
const Error& errAlreadyConnected();    // "already connected or reconnecting"
const Error& errAlreadyRunning();      // "already running"
const Error& errConnectionCancelled(); // "connection cancelled"
const Error& errNotRunning();          // "not running"
const Error& errCancelled();           // "cancelled"
const Error& errSuperseded();          // a newer restart() took over

inline constexpr size_t kMaxLogEntries = 300;
inline constexpr int kRestartAttempts = 7;

struct EngineOptions {
  // The waits before each reconnect attempt of restart().
  std::array<std::chrono::milliseconds, kRestartAttempts> restartDelays{
      std::chrono::milliseconds(250),  std::chrono::milliseconds(600),
      std::chrono::milliseconds(1200), std::chrono::milliseconds(2000),
      std::chrono::milliseconds(3000), std::chrono::milliseconds(4000),
      std::chrono::milliseconds(5000)};
};

class engine {
 public:
  explicit engine(Config initial = Config{}, EngineOptions options = EngineOptions{});
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Set once, before the engine is used from more than one thread.
  void setProxy(std::shared_ptr<ProxyBackend> backend) { proxy = std::move(backend); }
  void setBond(std::shared_ptr<BondBackend> backend) { bond = std::move(backend); }

  // Appends an activity-log entry (at most kMaxLogEntries kept, newest last)
  // and writes "[info] <message>" to the log file.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    auto at = std::chrono::system_clock::now();
    appendLog(at, fmt::format(format, std::forward<Args>(args)...));
  }
  void appendLog(std::chrono::system_clock::time_point at, std::string message);
  // A copy of the activity log.
  std::vector<logEntry> activityLog();

  // Sets `err` and logs the text.
  void setError(const std::string& text);
  std::string errorText();

  // Validates `next` (validateConfig) and makes the result the current
  // configuration; neither saves nor applies it.
  Result<void> setConfig(const Config& next);
  Config getConfig();

  bool isRunning();
  bool isReconnecting();
  bool wantsConnection();
  // `activeMode` when a connection runs, else `config.Mode`.
  std::string runningMode(const Config& config);
  std::string modeNote();

  // The stop channel, closed once at application shutdown.
  std::shared_ptr<Signal> stopSignal();
  void signalShutdown();

  UpdateInfo updateInfo();
  std::string getServerVersion();

  // Brings a connection up; on a bond failure falls back to proxy mode when the
  // settings allow it. Returns the bring-up's error when the engine ends idle.
  // A configuration that validateConfig refuses starts nothing (no fallback
  // either): "the saved settings cannot be used: <rule> - correct them in
  // Settings".
  Result<void> start();
  // Ends the connection; errNotRunning when idle.
  Result<void> stop();
  // The bring-up: takes runMu, checks running and `want`, then runs the backend.
  Result<void> startInternal();
  // Tears the running connection down. The caller holds runMu.
  Result<void> teardown();
  // Starts proxy mode in place of bond mode with `notice` shown to the user;
  // the stored configuration keeps its mode. Takes runMu, and starts nothing
  // ("already running") when a connection is up by then.
  Result<void> runProxyFallback(const std::string& notice, const Config& config);
  // Takes the live settings of `next` (MTU, strategy, system proxy, fallback,
  // AutoStop, AutoConnect, ProxyPort) into the current configuration and
  // applies strategy, MTU and the system-proxy wish to the running connection
  // without reconnecting. Holds runMu.
  void applyLive(const Config& next);
  // Reconnects with the current configuration: stop, then up to seven starts
  // after growing waits; "cancelled" as soon as the stop channel closes, and
  // errSuperseded (without logging a failure) once a later restart() began.
  Result<void> restart();
  // restart(), recording a failure as the engine's error for the dashboard.
  Result<void> restartApply();

 private:
  // runProxyFallback; with onlyIfWanted, refused ("connection cancelled") when
  // the user no longer wants a connection. Takes runMu; refused ("already
  // running") when a connection is up.
  Result<void> fallbackToProxy(const std::string& notice, const Config& config, bool onlyIfWanted);

 public:
  // ---- state (see the lock table above) ----
  std::shared_ptr<ProxyBackend> proxy;  // set once
  std::shared_ptr<BondBackend> bond;    // set once

  std::mutex mu;
  std::mutex runMu;
  // Held for every read-change-store of `config` (getConfig, change a copy,
  // setConfig or a direct write, save): the dashboard's settings, link and
  // rule endpoints and the bring-up's link refresh. Without it two quick changes could each start from the same
  // record and the later store would drop the earlier change. Never held
  // while waiting for runMu.
  std::mutex configEditMu;

  std::string activeMode;                           // mu
  std::string modeNotice;                           // mu
  Config config;                                    // mu
  std::shared_ptr<tunDevice> tun;                   // mu
  std::shared_ptr<session> sess;                    // mu
  std::vector<std::shared_ptr<pathState>> paths;    // mu
  bool running = false;                             // mu
  bool reconnecting = false;                        // mu
  SteadyTime startAt{};                             // mu
  std::string err;                                  // mu
  double rateUp = 0;                                // mu
  double rateDown = 0;                              // mu
  std::vector<double> historyDown;                  // mu
  std::vector<double> historyUp;                    // mu
  std::string serverIP;                             // written under mu
  // The links whose host route to serverIP the running connection's bring-up
  // added; teardown removes exactly these (link edits since do not matter).
  std::vector<PathConfig> hostRoutes;               // mu
  bool want = false;                                // mu
  std::vector<ratePoint> rateSamples;               // mu
  std::shared_ptr<Signal> stopCh;                   // mu for creation

  std::mutex logMu;
  std::vector<logEntry> logs;  // logMu

  std::atomic<uint64_t> downBytes{0};
  std::atomic<uint64_t> packetsIn{0};
  std::atomic<uint64_t> packetsOut{0};
  std::atomic<uint64_t> tunWriteDrop{0};

  std::once_flag shutdownSignalOnce;
  std::atomic<uint64_t> restartGeneration{0};  // counts restart() calls

  std::mutex updateMu;
  bool updateReq = false;  // updateMu; never cleared once set
  std::string serverVer;   // updateMu
  std::string updateURL;   // updateMu
  std::string updateMsg;   // updateMu

 private:
  EngineOptions options_;
};

}  // namespace korvane
