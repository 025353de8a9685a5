#include "relay/relay_runner.h"

#include <thread>

#include "bond/rate_probe.h"
#include "net/udp_socket.h"
#include "relay/relay_log.h"

namespace korvane {
namespace {

// As often as link maps go out (rate_probe.h).
constexpr auto kTickEvery = kLinkMapEvery;
constexpr auto kMaintainEvery = std::chrono::milliseconds(500);
constexpr auto kStatsEvery = std::chrono::seconds(60);

// Runs a task body; a failure escaping it is logged like safeGo's report (to
// the relay's log) and fires `failed`.
void guarded(const std::string& name, Signal& failed, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    relayLog("PANIC in " + name + ": " + e.what() + "\n" + currentExceptionTrace());
    failed.close();
  } catch (...) {
    relayLog("PANIC in " + name + ": unknown failure\n" + currentExceptionTrace());
    failed.close();
  }
}

}  // namespace

Result<void> relayRunner::start(const relayConfig& config, packetPlane& plane) {
  auto local = UdpAddress::fromIp(config.listen, static_cast<uint16_t>(config.port));
  if (!local) return failf("-listen {}: not an IPv4 address", config.listen);
  UdpSocketOptions options;
  options.local = *local;
  auto socket = openUdpSocket(options);
  if (!socket) return std::unexpected(socket.error());
  socket_ = std::shared_ptr<DatagramSocket>(std::move(*socket));

  relayServerSettings settings;
  settings.key = authKeyFromPsk(config.psk);
  settings.minSlot = config.minSlot;
  settings.maxSlot = config.maxSlot;
  settings.noticeText = noticeTextOf(config);
  settings.fecK = config.fecK;
  settings.fecP = config.fecP;
  settings.maxClockSkewSeconds = config.maxClockSkewSeconds;
  settings.log = [](std::string_view text) { relayLog(text); };
  server_ = std::make_unique<relayServer>(std::move(settings), socket_, plane);

  if (auto started = plane.start(*server_); !started) {
    socket_->close();
    return wrapFail("start {} mode: %w", started.error());
  }
  // Set only after the plane has started, so stop() after a failed start leaves the plane alone.
  plane_ = &plane;
  for (int i = 0; i < config.readers; ++i) {
    std::string name = "relay-read-" + std::to_string(i);
    // The task outlives this iteration, so i and name are captured by copy; the inner lambda can
    // refer to them because guarded runs it before returning.
    tasks_.push_back(safeGo(name, [this, i, name] { guarded(name, failed_, [&] { readLoop(i); }); }));
  }
  tasks_.push_back(safeGo("relay-timer", [this] { guarded("relay-timer", failed_, [&] { timerLoop(); }); }));
  return {};
}

void relayRunner::readLoop(int) {
  // Heap, not stack: two 64 KiB buffers per reader.
  auto buffer = std::make_unique<std::array<uint8_t, kMaxDatagram>>();
  auto work = std::make_unique<intakeBuffers>();
  uint64_t errors = 0;
  while (!stop_.isClosed()) {
    UdpAddress from;
    std::array<uint8_t, 4> localIp{};
    // Whatever the plane holds back goes out before this reader waits.
    auto got = socket_->receiveTo(*buffer, &from, &localIp, SteadyTime::min());
    // The first receive uses a deadline already past, so a timeout means nothing is queued; while
    // datagrams keep coming the flush is skipped here.
    if (!got && got.error().is(socketTimeoutError())) {
      if (plane_ != nullptr) plane_->flush();
      got = socket_->receiveTo(*buffer, &from, &localIp, SteadyTime::max());
    }
    if (!got) {
      if (got.error().is(socketClosedError()) || stop_.isClosed()) return;
      // Report the first error and then every 1000th, and do not spin.
      if (errors++ % 1000 == 0) relayLogf("receive: {}", got.error());
      // With this pause, 1000 failures take at least 2 seconds, which bounds how often one reader
      // logs.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    server_->handleDatagram(std::span(buffer->data(), *got), from, *work, relayNow::current(), localIp);
  }
}

void relayRunner::timerLoop() {
  SteadyTime nextMaintain = steadyNow();
  SteadyTime nextStats = steadyNow() + kStatsEvery;
  std::string lastStats;
  while (!stop_.waitFor(kTickEvery)) {
    const relayNow now = relayNow::current();
    server_->tick(now);
    if (plane_ != nullptr) plane_->flush();
    if (now.steady >= nextMaintain) {
      server_->maintain(now);
      // Counted from this pass, not from the missed deadline, so a delayed timer runs one pass
      // rather than several to catch up.
      nextMaintain = now.steady + kMaintainEvery;
    }
    if (now.steady >= nextStats) {
      std::string stats = server_->statsLine();
      if (stats != lastStats) relayLog(stats);
      lastStats = std::move(stats);
      nextStats = now.steady + kStatsEvery;
    }
  }
}

void relayRunner::stop() {
  // The socket test covers a runner whose start never got that far, as the destructor calls stop()
  // too.
  if (stopped_ || !socket_) return;
  stopped_ = true;
  stop_.close();
  socket_->close();  // wakes the readers
  // The tasks use the plane and the server, so both are shut down only after the last task has
  // returned.
  for (const TaskHandle& task : tasks_) task.wait();
  tasks_.clear();
  if (plane_ != nullptr) plane_->stop();
  if (server_) server_->closeAll();
}

UdpAddress relayRunner::localAddress() const { return socket_ ? socket_->localAddress() : UdpAddress{}; }

}  // namespace korvane
