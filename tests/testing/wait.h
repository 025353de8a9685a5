// Waiting in tests for something another thread makes true. The limit is a
// safety net against a hang, not a judgement of speed: it is generous, so a
// run under the sanitizers on a busy machine still passes.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace korvane::testing {

inline constexpr std::chrono::seconds kPatience{30};

// Polls `done` until it is true (returns true) or `limit` passes (false).
template <typename Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Whether the thread `tid` of this process is asleep in the kernel (state S
// in /proc): a reader blocked in a receive or a poll. A test closes a socket
// or device only once its reader is there, so the wake-up path runs.
inline bool threadIsAsleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t nameEnd = line.rfind(')');  // the name may hold spaces
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() && line[nameEnd + 2] == 'S';
}

}  // namespace korvane::testing
