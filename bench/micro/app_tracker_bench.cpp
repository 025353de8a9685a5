// The app tracker's refresh over a synthetic /proc tree the size of a busy
// desktop: 2000 sockets (1400 TCP, 600 UDP, a quarter of them in the IPv6
// tables as dual-stack sockets) owned by 300 processes, each also holding
// 20 descriptors that are not sockets. One iteration is one refreshApps:
// reading the four tables, finding each socket's owner and publishing the
// map and list.
// - Steady: the tracker as it runs, every 700 ms: sockets seen before keep
//   their owner (one stat read per owner), images come from the cache.
// - Churn: the same with 20 sockets that the last reading did not have
//   (their owners' descriptors are walked until all are found).
// - Cold: the first refresh of a new tracker: every descriptor link of every
//   process is read, and every executable name.
// The per-packet look-up is measured beside them for scale.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "proxy/app_tracker.h"
#include "proxy/linux/proc_conn_table.h"
#include "testing/fake_proc_tree.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

constexpr int kProcesses = 300;
constexpr int kSockets = 2000;
constexpr int kTcpSockets = 1400;
constexpr int kOtherFds = 20;

struct desktopTree {
  desktopTree() : tree(dir.path()) {
    std::vector<testing::fakeProcess> processes(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
      processes[i].pid = static_cast<uint32_t>(1000 + i);
      processes[i].startTime = static_cast<uint64_t>(5000 + i);
      processes[i].exe = "/usr/bin/program-" + std::to_string(i % 60);
      processes[i].otherFds = kOtherFds;
    }
    const std::string mapped = "0000000000000000FFFF00000100007F";
    std::vector<testing::fakeSocket> tcp, tcp6, udp, udp6;
    for (int s = 0; s < kSockets; ++s) {
      const uint64_t inode = 100000 + static_cast<uint64_t>(s);
      processes[static_cast<size_t>(s % kProcesses)].inodes.push_back(inode);
      const bool six = s % 4 == 0;
      testing::fakeSocket row{static_cast<uint16_t>(20000 + s), inode, six ? mapped : "0100007F"};
      auto& table = s < kTcpSockets ? (six ? tcp6 : tcp) : (six ? udp6 : udp);
      table.push_back(row);
    }
    tree.writeTable("tcp", tcp);
    tree.writeTable("tcp6", tcp6);
    tree.writeTable("udp", udp);
    tree.writeTable("udp6", udp6);
    for (const auto& p : processes) tree.addProcess(p);
  }
  testing::TempDir dir;
  testing::FakeProcTree tree;
};

desktopTree& sharedTree() {
  static desktopTree tree;
  return tree;
}

appTrackerOptions manualRefresh() {
  appTrackerOptions options;
  options.refreshEvery = std::chrono::hours(1);
  return options;
}

void BM_AppTrackerRefreshSteady(benchmark::State& state) {
  procConnTable table(sharedTree().dir.path().string());
  appTracker tracker(table, manualRefresh());
  tracker.refreshApps();
  if (tracker.exeForPort(20001).empty() || tracker.listRunningApps().size() != kProcesses) {
    state.SkipWithError("synthetic tree not read as built");
    return;
  }
  for (auto _ : state) tracker.refreshApps();
  state.counters["sockets"] = kSockets;
  state.counters["processes"] = kProcesses;
}
BENCHMARK(BM_AppTrackerRefreshSteady)->Unit(benchmark::kMillisecond);

// Alternates between the tree and a copy of its tables with 20 sockets
// renumbered, so every reading meets 20 sockets the last one did not have.
void BM_AppTrackerRefreshChurn(benchmark::State& state) {
  static testing::TempDir dir;
  static bool built = false;
  static std::unique_ptr<testing::FakeProcTree> tree;
  if (!built) {
    built = true;
    tree = std::make_unique<testing::FakeProcTree>(dir.path());
    std::vector<testing::fakeProcess> processes(kProcesses);
    std::vector<testing::fakeSocket> tcp;
    for (int i = 0; i < kProcesses; ++i) {
      processes[i].pid = static_cast<uint32_t>(1000 + i);
      processes[i].startTime = static_cast<uint64_t>(5000 + i);
      processes[i].exe = "/usr/bin/program-" + std::to_string(i % 60);
      processes[i].otherFds = kOtherFds;
    }
    for (int s = 0; s < kSockets; ++s) {
      processes[static_cast<size_t>(s % kProcesses)].inodes.push_back(100000 + static_cast<uint64_t>(s));
      // The first 20 processes also hold a second generation of one socket each.
      if (s < 20) processes[static_cast<size_t>(s)].inodes.push_back(900000 + static_cast<uint64_t>(s));
      tcp.push_back({static_cast<uint16_t>(20000 + s), 100000 + static_cast<uint64_t>(s)});
    }
    for (const auto& p : processes) tree->addProcess(p);
    tree->writeTable("tcp", tcp);
    std::filesystem::copy_file(dir.path() / "net" / "tcp", dir.path() / "net" / "tcp.a");
    for (int s = 0; s < 20; ++s) tcp[static_cast<size_t>(s)].inode = 900000 + static_cast<uint64_t>(s);
    tree->writeTable("tcp", tcp);
    std::filesystem::copy_file(dir.path() / "net" / "tcp", dir.path() / "net" / "tcp.b");
  }
  procConnTable table(dir.path().string());
  appTracker tracker(table, manualRefresh());
  bool generationA = false;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(dir.path() / "net" / (generationA ? "tcp.a" : "tcp.b"), dir.path() / "net" / "tcp",
                               std::filesystem::copy_options::overwrite_existing);
    generationA = !generationA;
    state.ResumeTiming();
    tracker.refreshApps();
  }
}
BENCHMARK(BM_AppTrackerRefreshChurn)->Unit(benchmark::kMillisecond);

void BM_AppTrackerRefreshCold(benchmark::State& state) {
  for (auto _ : state) {
    procConnTable table(sharedTree().dir.path().string());
    appTracker tracker(table, manualRefresh());
    tracker.refreshApps();
  }
}
BENCHMARK(BM_AppTrackerRefreshCold)->Unit(benchmark::kMillisecond);

void BM_AppTrackerExeForPort(benchmark::State& state) {
  procConnTable table(sharedTree().dir.path().string());
  appTracker tracker(table, manualRefresh());
  tracker.refreshApps();
  uint16_t port = 20000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tracker.exeForPort(port));
    port = static_cast<uint16_t>(20000 + (port - 20000 + 7) % kSockets);
  }
}
BENCHMARK(BM_AppTrackerExeForPort);

}  // namespace
}  // namespace korvane
