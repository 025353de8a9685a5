/*
 * Ranks the paths for one new connection by sorting their indexes, then moves the application's
 * own path to the front, and averages connect times. It keeps no state: the caller's cursor is
 * what makes equal paths alternate.
 */
#include "proxy/dial_order.h"

#include <algorithm>
#include <numeric>

namespace korvane {

std::vector<size_t> candidateOrder(const std::vector<dialCandidate>& paths, uint32_t cursor, int appIndex) {
  const size_t n = paths.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (n == 0) return order;
  const size_t start = cursor % n;
  // Adding n keeps the unsigned subtraction from wrapping: with n = 3 and start = 2, indexes 2, 0,
  // 1 get distances 0, 1, 2.
  auto distance = [&](size_t index) { return (index + n - start) % n; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (paths[a].lostRecently != paths[b].lostRecently) return !paths[a].lostRecently;
    if (paths[a].active != paths[b].active) return paths[a].active < paths[b].active;
    return distance(a) < distance(b);
  });
  if (appIndex >= 0 && static_cast<size_t>(appIndex) < n) {
    auto it = std::find(order.begin(), order.end(), static_cast<size_t>(appIndex));
    // Rotating moves only this index and keeps the others in order: {2, 0, 1} with appIndex 1
    // becomes {1, 2, 0}.
    std::rotate(order.begin(), it, it + 1);
  }
  return order;
}

int64_t smoothConnectTime(int64_t old, int64_t sampleMicros) {
  const int64_t sample = sampleMicros <= 0 ? 1 : sampleMicros;
  if (old <= 0) return sample;
  return (3 * old + sample) / 4;
}

}  // namespace korvane
