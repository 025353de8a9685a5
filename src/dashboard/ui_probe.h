// Recognising a dashboard of this program on a loopback port: a second start
// uses it to hand over to the instance already running, and start-up to wait
// until its own dashboard answers. Safe from any thread.
#pragma once

#include <chrono>

namespace korvane {

inline constexpr auto kProbeLimit = std::chrono::milliseconds(900);
inline constexpr size_t kProbeBodyLimit = 8192;

// GET http://127.0.0.1:<port>/ within `limit`: true only for status 200 with
// both "KorVane" and "pkey" in the first 8,192 bytes of the body.
bool uiIsKorVane(int port, std::chrono::milliseconds limit = kProbeLimit);

// Probes every 150 ms until the dashboard answers (true) or `limit` has passed.
bool waitUI(int port, std::chrono::milliseconds limit);

// The first of `count` ports from `port` on which a dashboard answers, or 0.
int findRunningKorVane(int port, int count);

}  // namespace korvane
