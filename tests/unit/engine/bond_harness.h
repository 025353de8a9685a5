// A bond backend wired to fakes: in-memory link sockets (one LinkPair per
// opened link) served by an in-process server made of the handshake server
// functions, a FakeTun, a recording command runner and adapter scanner, a
// recording message box. Everything the system would change (routes, tunnel,
// sockets) is written to one journal so tests can check the order of undoing.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bond/handshake_server.h"
#include "bond/session.h"
#include "common/task.h"
#include "engine/bond_backend.h"
#include "engine/engine.h"
#include "testing/fake_adapter_scanner.h"
#include "testing/fake_engine_backends.h"
#include "testing/fake_tun.h"
#include "testing/link_pair.h"
#include "testing/wait.h"

namespace korvane::testing {

using namespace std::chrono_literals;

inline constexpr std::string_view kHarnessPsk = "correct horse battery";

class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records every command line in the journal; "route show" answers empty, so
// every host route is added, except on the devices in `routesBefore`, where
// the system already has the host route.
class JournalRunner final : public CommandRunner {
 public:
  explicit JournalRunner(Journal& journal) : journal_(journal) {}
  Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& = {}) override {
    std::string line = program;
    for (const auto& arg : args) line += " " + arg;
    journal_.add(line);
    if (line.find("route show") != std::string::npos && !args.empty()) {
      std::lock_guard lock(mu_);
      for (const auto& dev : routesBefore) {
        if (args.back() == dev) return std::string("203.0.113.7 via 192.168.0.1 metric 1\n");
      }
    }
    return std::string();
  }

  std::vector<std::string> routesBefore;  // set before the bring-up runs

 private:
  Journal& journal_;
  std::mutex mu_;
};

// The client end of a link; reports its first close to the journal.
class JournalSocket final : public DatagramSocket {
 public:
  JournalSocket(std::shared_ptr<MemorySocket> inner, Journal& journal, std::string name)
      : inner_(std::move(inner)), journal_(journal), name_(std::move(name)) {}
  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) override { return inner_->send(data, to); }
  Result<size_t> receive(std::span<uint8_t> buffer, UdpAddress* from, SteadyTime deadline) override {
    return inner_->receive(buffer, from, deadline);
  }
  void close() override {
    if (!closed_.exchange(true)) journal_.add("socket close " + name_);
    inner_->close();
  }
  bool isClosed() const override { return inner_->isClosed(); }
  UdpAddress localAddress() const override { return inner_->localAddress(); }

 private:
  std::shared_ptr<MemorySocket> inner_;
  Journal& journal_;
  const std::string name_;
  std::atomic<bool> closed_{false};
};

// The server side: answers hellos, sends the configured notice after the
// reply, answers pings whose payload is at most `echoLimit` bytes, and counts
// the data datagrams it opened. One channel shared by all links, as the real
// server learns every link of a session.
class FakeBondServer {
 public:
  std::atomic<bool> answerHellos{true};
  std::atomic<bool> answerPings{true};
  std::atomic<size_t> echoLimit{100000};
  std::atomic<uint64_t> dataSeen{0};

  void setNotice(std::string text) {
    std::lock_guard lock(mu_);
    notice_ = std::move(text);
  }

  ~FakeBondServer() { stopAll(); }

  void stopAll() {
    stop_.store(true);
    std::vector<TaskHandle> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (const TaskHandle& task : tasks) task.wait();
  }

  void serveLink(std::shared_ptr<MemorySocket> socket) {
    std::lock_guard lock(mu_);
    tasks_.push_back(safeGo("fake-server", [this, socket] { serve(*socket); }));
  }

 private:
  void serve(MemorySocket& socket) {
    const AuthKey key = authKeyFromPsk(kHarnessPsk);
    std::vector<uint8_t> buffer(4096);
    while (!stop_.load()) {
      auto n = socket.receive(buffer, nullptr, steadyNow() + 10ms);
      if (!n) {
        if (n.error().is(socketClosedError())) return;
        continue;
      }
      std::span<const uint8_t> datagram(buffer.data(), *n);
      if (*n == kHelloSize) {
        if (!answerHellos.load()) continue;
        auto hello = parseHello(datagram, key);
        if (!hello) continue;
        auto reply = answerHello(*hello, key);
        if (!reply) continue;
        std::string notice;
        {
          std::lock_guard lock(mu_);
          ch_ = reply->ch;
          notice = notice_;
        }
        (void)socket.send(reply->reply, nullptr);
        if (!notice.empty()) {
          auto sealed = reply->ch->seal(
              kMsgNotice, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(notice.data()), notice.size()));
          (void)socket.send(sealed, nullptr);
        }
        continue;
      }
      std::shared_ptr<channel> ch;
      {
        std::lock_guard lock(mu_);
        ch = ch_;
      }
      if (!ch) continue;
      auto opened = ch->open(datagram);
      if (!opened) continue;
      if (opened->type == kMsgData) dataSeen.fetch_add(1);
      if (opened->type == kMsgPing && answerPings.load() && opened->payload.size() <= echoLimit.load()) {
        (void)socket.send(ch->seal(kMsgPong, opened->payload), nullptr);
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string notice_;              // guarded by mu_
  std::shared_ptr<channel> ch_;     // guarded by mu_
  std::vector<TaskHandle> tasks_;   // guarded by mu_
};

class RecordingBox {
 public:
  void show(const std::string& title, const std::string& text) {
    {
      std::lock_guard lock(mu_);
      shown_.push_back({title, text});
    }
    // A user who leaves the modal box open: it blocks the task that shows it.
    std::this_thread::sleep_for(openFor);
  }
  std::chrono::milliseconds openFor{0};  // set before the box is used
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// Timings short enough for tests; each test may change them before build().
// Waits for an answer that does come stay long (the version notice, an MTU
// echo), so a slow run under a sanitizer on a busy machine does not mistake a
// late answer for none; only tests in which the answer never comes wait them
// out.
inline bondTimings fastTimings() {
  bondTimings t;
  t.versionWait = 1500ms;
  t.versionStopDelay = 100ms;
  t.mtuFirstDelay = 20ms;
  t.mtuTryWait = 1s;
  t.supervisorPause = 40ms;
  t.supervisorPauseMax = 160ms;
  t.watchdogTick = 60ms;
  return t;
}

inline PathConfig harnessLink(int64_t id, std::string ip, int64_t ifIndex, bool enabled = true) {
  PathConfig link;
  link.ID = id;
  link.Name = "link" + std::to_string(id);
  link.Kind = "lan";
  link.LocalIP = std::move(ip);
  link.Gateway = "192.168.0.1";
  link.IfIndex = ifIndex;
  link.Enabled = enabled;
  return link;
}

class BondHarness {
 public:
  Journal journal;
  JournalRunner runner{journal};
  FakeAdapterScanner scanner;
  FakeBondServer server;
  RecordingBox box;
  std::shared_ptr<FakeProxyBackend> proxy = std::make_shared<FakeProxyBackend>();
  bondTimings timings = fastTimings();
  // The tunnel device opened last (bring-ups may run on supervisor tasks).
  std::shared_ptr<FakeTun> lastTun() {
    std::lock_guard lock(tunMu_);
    return lastTun_;
  }
  std::atomic<int> probes{0};
  serverVersionInfo probeAnswer{};
  bool failTun = false;
  std::string tunCloseError;  // when set, closing the tunnel device fails with it
  std::string failSocketFor;  // LocalIP whose socket cannot be opened
  // One handshake attempt's wait for the server (two attempts are made).
  // Generous, as the server answers at once; a test whose server never
  // answers shortens it to fail fast.
  std::chrono::milliseconds handshakeTimeout = 2s;
  std::atomic<int> saves{0};
  AdapterScanner* scannerOverride = nullptr;  // used instead of `scanner` when set

  std::unique_ptr<engine> eng;
  std::shared_ptr<bondModeBackend> backend;

  // A valid bond configuration with two enabled links.
  static Config baseConfig() {
    Config cfg;
    cfg.Server = "203.0.113.7";
    cfg.PSK = std::string(kHarnessPsk);
    cfg.Mode = "bond";
    cfg.BondFallbackProxy = false;
    cfg.AutoStop = false;
    cfg.Paths = std::vector<PathConfig>{harnessLink(1, "192.168.0.10", 3), harnessLink(2, "192.168.1.10", 4)};
    return cfg;
  }

  void build(const Config& cfg) {
    bondSystem system;
    system.scanner = scannerOverride ? scannerOverride : &scanner;
    system.runner = &runner;
    system.nameOf = [](int64_t index) -> std::optional<std::string> { return "eth" + std::to_string(index); };
    system.resolve = [](std::string_view hostPort) -> Result<UdpAddress> {
      auto address = UdpAddress::parse(hostPort);
      if (!address) return failf("lookup {}: no such host", hostPort);
      return *address;
    };
    system.openLinkSocket = [this](const UdpAddress& local, int) -> Result<std::shared_ptr<DatagramSocket>> {
      const std::string ip = local.toString().substr(0, local.toString().rfind(':'));
      if (ip == failSocketFor) return fail("bind: cannot assign requested address");
      auto pair = std::make_shared<LinkPair>(seed_++, UdpAddress{local.ip, 40000});
      server.serveLink(pair->b);
      journal.add("socket open " + ip);
      return std::shared_ptr<DatagramSocket>(std::make_shared<JournalSocket>(pair->a, journal, ip));
    };
    system.pin = [](DatagramSocket* socket, int ifIndex, std::string_view) -> Result<void> {
      if (!socket) return fail("no socket");
      if (ifIndex < 1) return fail("adapter has no interface index (re-pick it in Settings)");
      return {};
    };
    system.openTun = [this](std::string_view address, int mtu) -> Result<std::shared_ptr<tunDevice>> {
      if (failTun) return fail("no tun driver");
      auto tun = std::make_shared<FakeTun>(std::string(address), mtu);
      tun->onClose([this] { journal.add("tun close"); });
      if (!tunCloseError.empty()) tun->failClose(tunCloseError);
      journal.add(fmt::format("tun open {} {}", address, mtu));
      {
        std::lock_guard lock(tunMu_);
        lastTun_ = tun;
      }
      return std::shared_ptr<tunDevice>(tun);
    };
    system.probeVersion = [this](const Config&) {
      probes.fetch_add(1);
      return probeAnswer;
    };
    system.saveConfig = [this](const Config&) { saves.fetch_add(1); };
    system.showError = [this](const std::string& title, const std::string& text) { box.show(title, text); };
    system.handshake.attempts = 2;
    system.handshake.attemptTimeout = handshakeTimeout;
    backend = std::make_shared<bondModeBackend>(std::move(system), timings);
    eng = std::make_unique<engine>(cfg);
    eng->setProxy(proxy);
    eng->setBond(backend);
  }

  ~BondHarness() { shutDown(); }

  // Stops whatever runs and waits for the tasks that reach the engine.
  void shutDown() {
    if (!eng) return;
    (void)eng->stop();
    backend->waitBackgroundTasks();  // the session's tasks end with their session
    server.stopAll();
  }

  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    for (const auto& entry : eng->activityLog()) lines.push_back(entry.Message);
    return lines;
  }
  int countLines(std::string_view prefix) {
    int n = 0;
    for (const auto& line : logLines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool hasLine(std::string_view line) {
    for (const auto& l : logLines()) {
      if (l == line) return true;
    }
    return false;
  }
  // Polls `done` every 5 ms for at most `limit` (a safety limit against a
  // hang, not a judgement of speed).
  template <typename Pred>
  static bool eventually(Pred done, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  // Stops the server's pongs and marks every link of `s` silent, waiting out
  // pongs already on their way (one landing after the mark would keep its
  // link alive for the whole alive window).
  void silenceLinks(session& s) {
    server.answerPings = false;
    for (int calm = 0; calm < 3;) {
      for (const auto& link : s.paths) link->lastPong.store(0);
      std::this_thread::sleep_for(20ms);
      bool quiet = true;
      for (const auto& link : s.paths) quiet = quiet && link->lastPong.load() == 0;
      calm = quiet ? calm + 1 : 0;
    }
  }
  std::shared_ptr<session> currentSession() {
    std::lock_guard lock(eng->mu);
    return eng->sess;
  }

 private:
  std::atomic<uint64_t> seed_{1};
  std::mutex tunMu_;
  std::shared_ptr<FakeTun> lastTun_;  // guarded by tunMu_
};

}  // namespace korvane::testing
