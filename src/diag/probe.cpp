/*
 * Opens a session to the server and reports on it step by step: the version notice, the largest
 * ping size that comes back, then the state of each link. The session's loops run as tasks
 * throughout, and this thread reads what they learn from a mutex-guarded notice and atomic
 * counters. Once set-up has succeeded, the exit code depends on the links alone; a missing notice,
 * a version mismatch or a failed size search is only printed.
 */
#include "diag/probe.h"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "bond/loops.h"
#include "bond/session.h"
#include "common/version.h"
#include "diag/diag_links.h"

namespace korvane {

namespace {

using namespace std::chrono_literals;

constexpr int kMtuFirst = 1460;
constexpr int kMtuFloor = 1200;
constexpr int kMtuStep = 40;

void print(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

void stopSession(session& s, const std::vector<TaskHandle>& tasks) {
  s.close();
  for (const TaskHandle& task : tasks) task.wait();
}

}  // namespace

int runProbe(const diagTarget& target, std::FILE* out) {
  diagSetup setup = setUpDiagLinks(diagMode::probe, target, out);
  if (!setup.links) return setup.exitCode;
  diagLinks& links = *setup.links;
  print(out, fmt::format("handshake OK, tunnel IP 10.77.0.{}\n", links.slot));

  struct noticeSeen {
    std::mutex mu;
    std::string version;  // guarded by mu
    std::string url;      // guarded by mu
  };
  auto notice = std::make_shared<noticeSeen>();
  auto s = newSession(links.slot, links.hs, links.paths, 10, 1, "auto", [](std::span<const uint8_t>) {},
                      [](std::string_view) {});
  // Installed before the loops start, so an early notice is not missed; the handler shares
  // ownership of the strings it fills.
  s->onNotice = [notice](const std::string& version, const std::string& url, const std::string&) {
    std::lock_guard lock(notice->mu);
    notice->version = version;
    notice->url = url;
  };
  const std::vector<TaskHandle> tasks = startSessionLoops(s, kProbeLoopNames);

  std::this_thread::sleep_for(3s);

  {
    std::lock_guard lock(notice->mu);
    if (!notice->version.empty()) {
      print(out, fmt::format("server version: {} (client {}, update page: {})\n", notice->version,
                             kClientVersion, notice->url));
      if (notice->version != kClientVersion) {
        print(out, "VERSION MISMATCH: this client would refuse to connect\n");
      }
    } else {
      print(out, "server did not send a version notice (older server?)\n");
    }
  }

  int passed = 0;
  // Goes from large to small, so the first size that raises the counter is the answer; if none
  // does, the seven sizes take about 6.3 seconds.
  for (int size = kMtuFirst; size >= kMtuFloor; size -= kMtuStep) {
    const uint64_t before = s->probeSeen.load();
    sendProbePings(*s, size);
    std::this_thread::sleep_for(900ms);
    if (s->probeSeen.load() > before) {
      passed = size;
      break;
    }
  }
  if (passed > 0) {
    print(out, fmt::format("MTU probe: full-size packets pass up to {} bytes (set MTU {} or lower)\n",
                           passed, passed - kMtuStep));
  } else {
    print(out, "MTU probe: WARNING - not even 1200-byte packets returned; path drops large UDP\n");
  }

  bool anyDown = false;
  // One timestamp for the whole loop, so the links are judged at the same moment.
  const int64_t now = nowStamp();
  for (const auto& link : s->paths) {
    const bool alive = link->alive(now);
    anyDown = anyDown || !alive;
    // The RTT is held in seconds and the loss as a fraction: 0.045 prints as 45 ms, 0.02 as 2.0%.
    print(out, fmt::format("link {} ({}): {} rtt={:.0f} ms  tx={}  rx={}  loss={:.1f}%\n", link->ID + 1,
                           link->LocalIP, alive ? "OK" : "DOWN", link->rtt.load() * 1000,
                           link->pktsUp.load(), link->pktsDown.load(), link->loss.load() * 100));
  }
  print(out, fmt::format("stats: datagrams in={} rejected={}\n", s->rxDatagrams.load(),
                         s->rxRejected.load()));
  stopSession(*s, tasks);
  if (anyDown) {
    print(out, "SOME LINKS FAILED\n");
    return 1;
  }
  print(out, "ALL LINKS PASSED\n");
  return 0;
}

}  // namespace korvane
