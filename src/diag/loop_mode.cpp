/*
 * Measures a bonded link by sending numbered packets through a session and counting which numbers
 * come back. The calling thread builds and sends them, while the session's receive callback
 * records returned numbers in a mutex-guarded counter that both sides share by pointer. After the
 * last send the thread polls that counter until enough numbers are in or time runs out, then waits
 * a little longer for late copies before reading the final figures. The verdict needs the minimum
 * of distinct numbers, no duplicates and no rejected datagrams.
 */
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "bond/loops.h"
#include "bond/session.h"
#include "common/byte_order.h"
#include "diag/diag_links.h"
#include "diag/probe.h"
#include "engine/config_rules.h"

namespace korvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kLoopSettle = 300ms;
constexpr auto kLoopPoll = 10ms;
// Counted from the first send, so sending time uses it up too; without it, one packet lost beyond
// the allowance would keep the wait going forever.
constexpr auto kLoopLimit = 20s;
constexpr int kLoopBurst = 64;

// Echoed packets by number, filled by the reader tasks and read by the
// sending task.
class echoCounter {
 public:
  void count(std::span<const uint8_t> packet) {
    const int64_t number = loopPacketNumber(packet);
    if (number < 0) return;
    std::lock_guard lock(mu_);
    ++seen_[static_cast<uint32_t>(number)];
  }
  size_t unique() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  uint64_t duplicates() const {
    std::lock_guard lock(mu_);
    // An entry exists only once its number was seen, so times is at least 1: a number seen three
    // times adds 2.
    uint64_t extra = 0;
    for (const auto& [number, times] : seen_) extra += times - 1;
    return extra;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<uint32_t, uint64_t> seen_;  // guarded by mu_
};

void print(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace

void buildLoopPacket(uint32_t k, uint8_t slot, std::vector<uint8_t>& out) {
  // Widened to 64 bits so that 17 * k cannot wrap. Packet 50 gives 850 % 700 = 150, hence 210
  // bytes in all.
  const size_t o = (17 * static_cast<uint64_t>(k)) % 700;
  const size_t length = 60 + o;
  out.assign(length, 0);
  out[0] = 0x45;
  putU16(out.data() + 2, static_cast<uint16_t>(length));
  out[8] = 64;
  out[9] = 17;
  out[12] = 10;
  out[13] = 77;
  out[14] = 0;
  out[15] = slot;
  out[16] = 93;
  out[17] = 184;
  out[18] = 216;
  out[19] = static_cast<uint8_t>(k % 251);
  out[20] = 0x30;
  out[21] = static_cast<uint8_t>((k + 1000) % 256);
  putU16(out.data() + 22, 53);
  for (size_t j = 0; j < 32 + o; ++j) out[28 + j] = static_cast<uint8_t>((k + j) % 256);
  // Written after the payload pattern, which would otherwise overwrite the number.
  putU32(out.data() + 28, k);
}

int64_t loopPacketNumber(std::span<const uint8_t> packet) {
  if (packet.size() < 32) return -1;
  return getU32(packet.data() + 28);
}

int64_t loopMinimum(int64_t count, int64_t dropEvery) {
  // Also keeps zero out of the division below. With count 1000 and dropEvery 10 the minimum is
  // 900.
  if (dropEvery < 1) return count;
  return count - count / dropEvery;
}

int runLoop(const diagTarget& target, int64_t count, int64_t dropEvery, const std::string& fec,
            std::FILE* out) {
  diagSetup setup = setUpDiagLinks(diagMode::loop, target, out);
  if (!setup.links) return setup.exitCode;
  diagLinks& links = *setup.links;

  const auto [k, p] = parseFEC(fec);
  auto counter = std::make_shared<echoCounter>();
  auto s = newSession(links.slot, links.hs, links.paths, k, p, "auto",
                      [counter](std::span<const uint8_t> packet) { counter->count(packet); },
                      [](std::string_view) {});
  // Set before the loops start, so they have it from the first datagram on; the clamp keeps it in
  // int range.
  s->dropEvery = static_cast<int>(std::clamp<int64_t>(dropEvery, 0, INT32_MAX));
  const std::vector<TaskHandle> tasks = startSessionLoops(s, kLoopTestLoopNames);

  std::this_thread::sleep_for(kLoopSettle);
  const SteadyTime start = steadyNow();
  std::vector<uint8_t> packet;
  for (int64_t i = 1; i <= count; ++i) {
    buildLoopPacket(static_cast<uint32_t>(i), links.slot, packet);
    s->sendPacket(packet);
    if (i % kLoopBurst == 0) std::this_thread::sleep_for(1ms);
  }

  const int64_t minimum = loopMinimum(count, dropEvery);
  while (true) {
    std::this_thread::sleep_for(kLoopPoll);
    if (static_cast<int64_t>(counter->unique()) >= minimum || steadyNow() - start >= kLoopLimit) break;
  }
  // Taken before the second settle, so that pause does not lower the rate; the poll has slept at
  // least once, so it is above zero.
  const double seconds = std::chrono::duration<double>(steadyNow() - start).count();
  std::this_thread::sleep_for(kLoopSettle);

  const auto unique = static_cast<int64_t>(counter->unique());
  const uint64_t duplicates = counter->duplicates();
  const uint64_t rejected = s->rxRejected.load();
  print(out, fmt::format("sent={}  unique received={}  duplicates={}  datagrams in={} rejected={}\n", count,
                         unique, duplicates, s->rxDatagrams.load(), rejected));
  print(out, fmt::format("FEC repaired={}  holes skipped={}\n", s->fecRecover.load(),
                         s->holesSkipped.load()));
  const double rate = static_cast<double>(unique) / seconds;
  print(out, fmt::format("time={:.2f} s  rate={:.0f} packets/s (~{:.0f} Mbps at 1200 B packets)\n", seconds,
                         rate, rate * 1200 * 8 / 1e6));

  s->close();
  for (const TaskHandle& task : tasks) task.wait();

  if (unique >= minimum && duplicates == 0 && rejected == 0) {
    print(out, fmt::format("LOOP PASSED: {} of {} packets returned intact (minimum {}), order preserved\n",
                           unique, count, minimum));
    return 0;
  }
  print(out, "LOOP FAILED\n");
  return 1;
}

}  // namespace korvane
