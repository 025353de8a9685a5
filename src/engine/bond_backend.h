// bondModeBackend: bond mode as the engine drives it. It brings a connection
// up (startInternal: adapter refresh, preflight, host routes, link sockets,
// tunnel, handshake, session and its tasks, the live version check,
// supervision), and runs what keeps the connection working once it is up: the
// tunnel pump (readTunnel, writeTunnel), the server's version notice
// (handleNotice), the MTU self-test, the session supervisor and the link
// watchdog with its fallback to proxy mode.
//
// Everything that touches the system is reached through bondSystem, so the
// whole sequence runs in tests against fakes (tunnel device, command runner,
// in-memory link sockets, a fake server); bondTimings holds every wait so
// tests can shorten them. makeLinuxBondBackend() builds the real one.
//
// Supervision: every successful bring-up with AutoStop starts exactly one
// "supervisor" and one "pengawas" for its own session. A supervisor whose
// reconnect succeeded ends right after it: the bring-up it ran has started the
// supervisor of the new session, so each session has exactly one supervisor
// and each lost session one reconnect sequence. A supervisor also ends,
// without touching anything, when it finds that another connection replaced
// its session (a stop followed by a new start while it was waking up).
//
// Thread-safety: every operation may run on any task. The backend's own state
// is the notice tasks' bookkeeping and the set-once system and timings; the
// engine's state is touched only under the engine's locks, as engine.h says.
// The backend must outlive every task it starts (the composition root keeps it
// for the life of the process; tests wait until the session's tasks ended).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bond/preflight.h"
#include "bond/session.h"
#include "common/datagram_socket.h"
#include "common/error.h"
#include "common/task.h"
#include "engine/config_model.h"
#include "engine/engine.h"
#include "net/adapters.h"
#include "net/command_runner.h"
#include "net/routes.h"
#include "net/tun.h"

namespace korvane {

// The task names of a bond connection.
inline constexpr const char* kTaskTunRead = "tun-baca";
inline constexpr const char* kTaskMtuTest = "uji-mtu";
inline constexpr const char* kTaskWatchdog = "pengawas";
inline constexpr const char* kTaskSupervisor = "supervisor";
inline constexpr const char* kTaskVersionStop = "berhenti-versi";
inline constexpr const char* kTaskProxyFallback = "cadangan-proxy";

inline constexpr size_t kPumpBufferSize = 2048;
inline constexpr uint64_t kTunWriteWarnEvery = 500;
inline constexpr int kMtuTestTries = 3;
inline constexpr int kMtuTestStep = 40;
inline constexpr int kWatchdogSilentTicks = 3;
inline constexpr int kWatchdogTickSeconds = 2;
inline constexpr size_t kLinkSocketBufferBytes = 4 * 1024 * 1024;

// Per-packet app-focus routing, owned by the engine's app tracker (started once
// the configuration has app rules). Thread-safe: routeApp runs on the pump.
class appFocusRouter {
 public:
  virtual ~appFocusRouter() = default;
  // Starts tracking which program owns which connection; idempotent.
  virtual void startAppTracker() = 0;
  // The index into `links` that `packet` must use, or -1 for the scheduler.
  virtual int routeApp(const std::vector<std::shared_ptr<pathState>>& links,
                       const std::vector<AppRule>& rules, std::span<const uint8_t> packet) = 0;
};

// How bond mode reaches the system. Every member must be set (the Linux
// factory sets them all); `apps` may be null while no app tracker exists, in
// which case app rules are not applied and the log file says so.
struct bondSystem {
  AdapterScanner* scanner = nullptr;  // lives for the process
  CommandRunner* runner = nullptr;    // lives for the process (host routes)
  InterfaceNameLookup nameOf = interfaceNameOf;
  // "host:port" to an IPv4 UDP address.
  std::function<Result<UdpAddress>(std::string_view hostPort)> resolve;
  // A UDP socket bound to `local` (port 0: the system picks), with send and
  // receive buffers of `bufferBytes` where the system allows it.
  std::function<Result<std::shared_ptr<DatagramSocket>>(const UdpAddress& local, int bufferBytes)>
      openLinkSocket;
  // Pins an open link socket to an interface.
  std::function<Result<void>(DatagramSocket* socket, int ifIndex, std::string_view localIP)> pin;
  // Opens the configured tunnel device (address, MTU, half-default routes).
  std::function<Result<std::shared_ptr<tunDevice>>(std::string_view address, int mtu)> openTun;
  // The server version preflight for a configuration.
  std::function<serverVersionInfo(const Config& config)> probeVersion;
  // Stores the configuration in config.json (failures are the saver's to log).
  std::function<void(const Config& config)> saveConfig;
  // A modal error box; blocks only the caller.
  std::function<void(const std::string& title, const std::string& text)> showError;
  std::shared_ptr<appFocusRouter> apps;
  clientHandshakeOptions handshake{};
};

struct bondTimings {
  std::chrono::nanoseconds versionWait = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds versionStopDelay = std::chrono::milliseconds(300);
  std::chrono::nanoseconds mtuFirstDelay = std::chrono::milliseconds(1200);
  std::chrono::nanoseconds mtuTryWait = std::chrono::seconds(1);
  // The supervisor's pauses: `supervisorPause` first, doubled after every
  // failed attempt up to `supervisorPauseMax`. Logged in whole seconds.
  std::chrono::nanoseconds supervisorPause = std::chrono::seconds(2);
  std::chrono::nanoseconds supervisorPauseMax = std::chrono::seconds(30);
  std::chrono::nanoseconds watchdogTick = std::chrono::seconds(kWatchdogTickSeconds);
};

// The supervisor's next pause after a failed attempt: doubled while below the
// maximum, never above it.
std::chrono::nanoseconds nextSupervisorPause(std::chrono::nanoseconds pause, std::chrono::nanoseconds max);

class bondModeBackend final : public BondBackend {
 public:
  bondModeBackend(bondSystem system, bondTimings timings = bondTimings{});
  ~bondModeBackend() override;

  // BondBackend
  Result<void> startInternal(engine& owner, const Config& config) override;
  void closeSession(session& s) override;
  std::string sessionStrategy(session& s) override;
  void setSessionStrategy(session& s, const std::string& strategy) override;
  void sendSessionConfig(session& s, int mtu) override;
  void removeHostRoute(const std::string& serverIP, const PathConfig& link) override;

  // The task "tun-baca": moves packets from the engine's tunnel device into
  // `s` until the session ends or a read fails.
  void readTunnel(engine& owner, session& s);
  // The session's delivery: writes one packet into the engine's tunnel device,
  // dropped silently when there is none; refusals are counted and warned about
  // at the 1st and every 500th.
  void writeTunnel(engine& owner, std::span<const uint8_t> packet);
  // The session's notice callback (and the preflight's): records the notice;
  // another version than this client's blocks connectivity, stops the engine
  // after the version stop delay and shows the "update required" box.
  void handleNotice(engine& owner, const std::string& version, const std::string& url,
                    const std::string& message);
  // The task "uji-mtu": checks that `mtu`-sized datagrams come back.
  void mtuSelfTest(engine& owner, session& s, int mtu);
  // The task "supervisor" of `s` (see the note at the top).
  void supervise(engine& owner, std::shared_ptr<session> s);
  // The task "pengawas" of `s`: ends the session after three silent ticks.
  void pathWatchdog(engine& owner, std::shared_ptr<session> s);

  // Waits until every task this backend started has ended (the session's
  // tasks end once their session is closed). For tests and orderly shutdown;
  // never call it from one of those tasks.
  void waitBackgroundTasks();
  // How many of the tasks this backend started are still running (for tests:
  // zero once every session ended and no supervisor or fallback is left).
  size_t runningBackgroundTasks();

 private:
  struct bringUp;
  void remember(TaskHandle task);

  const bondSystem system_;
  const bondTimings timings_;
  std::mutex tasksMu_;
  std::vector<TaskHandle> tasks_;  // guarded by tasksMu_
};

// The bond backend over this system's network layer: adapter scan, command
// runner and host routes, UDP sockets, interface pinning, the tunnel device,
// the version preflight, config.json and the message box.
// `apps` routes the packets of programs pinned by app rules; null leaves the
// rules unapplied (the log file says so).
std::shared_ptr<bondModeBackend> makeLinuxBondBackend(std::shared_ptr<appFocusRouter> apps = nullptr);

}  // namespace korvane
