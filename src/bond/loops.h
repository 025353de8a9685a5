// The background work of a running session: one reader per link, the ping
// task (every 500 ms), the housekeeping task (every 10 ms), the one-shot path
// report, the initial ping burst and the MTU probe pings.
//
// The functions here run the loops on the calling thread; whoever starts a
// session starts them as named tasks through safeGo (startSessionLoops does
// that with the caller's task names). Every loop ends when the session is
// closed: readers when their blocked receive fails after close(), the tickers
// when `done` fires.
//
// Thread-safety: the ping and housekeeping tasks may run housekeeping at the
// same moment; the scheduler's and the reorder buffer's locks serialise them.
// A link's altSrc is touched only by that link's reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bond/rate_probe.h"
#include "bond/session.h"
#include "common/task.h"

namespace korvane {

inline constexpr size_t kReadBufferSize = 2048;
inline constexpr auto kPingEvery = std::chrono::milliseconds(500);
// The reorder task's tick: as often as link maps go out (rate_probe.h).
inline constexpr auto kHousekeepingEvery = kLinkMapEvery;
inline constexpr auto kReadErrorPause = std::chrono::milliseconds(2);
inline constexpr auto kReportDelay = std::chrono::seconds(4);
// The largest MTU probe payload (and the smallest: a plain ping).
inline constexpr size_t kProbeMaxPayload = 2008;
// The longest datagram of a session: the largest MTU probe, sealed. Data
// (tunnel MTU at most 1360) and parity (at most 16 lengths and 1600 bytes)
// stay below it. A receiver refuses anything longer before any cryptography.
inline constexpr size_t kMaxBondDatagram = kProbeMaxPayload + kSealOverhead;

// Receives on link `index` until the session closes or the link loses its
// socket. Time-outs are retried at once; other errors raise the link's loss
// estimate and pause 2 ms. For an unconnected socket each new unexpected
// source address is logged once ("link %s: server replies from %s (still
// accepted)") and the datagram is processed anyway.
void readPathLoop(session& s, size_t index, pathState& link);

// One 9-byte ping (link index, Unix nanoseconds) on every enabled link that has
// a socket.
void pingAll(session& s);

// One housekeeping pass at `now`: scheduler observation, reorder wait tuning,
// reorder tick and the holesSkipped copy.
void housekeeping(session& s, SteadyTime now);

// The ping task: every 500 ms pings every enabled link with a socket, decays
// the loss of links that have an RTT, then runs housekeeping. Ends on `done`.
void pingLoop(session& s);

// The housekeeping task: housekeeping every 10 ms until `done`, and rate
// probes while the session sends.
void reorderLoop(session& s);

// Sets the reorder buffer's maximum wait to 2c + 1.2 (b - a) + 12 ms, where a
// and b are the smallest and largest RTT of the enabled, alive links with an
// RTT and c the largest jitter of all links, and the wait for asked resends to
// resendWaitFor(a, a2, c), a2 the second smallest RTT. Without such a link
// nothing changes.
void tuneReorderWait(session& s);

// Waits `delay` (ending early if the session closes, which then skips every
// link), then logs for every enabled link with a socket whether the server
// answered it, and a summary when some of several links stayed silent.
void reportPaths(session& s, std::chrono::nanoseconds delay = kReportDelay);

// One MTU probe ping on every link: the payload is as long as a data payload
// carrying a `size`-byte packet (size + 11, kept within 9 .. 2008), filled
// with 'Z' after the index and the time stamp.
void sendProbePings(session& s, int size);

// The task names of one caller, for startSessionLoops. Empty names skip that
// task.
struct sessionLoopNames {
  std::string reader;        // one task per link
  std::string ping;
  std::string housekeeping;
  std::string report;
};

inline const sessionLoopNames kBondLoopNames{"path-reader", "ping", "reorder", "path-report"};
inline const sessionLoopNames kProbeLoopNames{"probe-path", "probe-ping", "probe-reorder", ""};
inline const sessionLoopNames kLoopTestLoopNames{"loop-path-reader", "loop-ping", "loop-reorder", ""};
inline const sessionLoopNames kPreflightLoopNames{"preflight-read", "preflight-ping", "", ""};

// Starts the session's loops through safeGo: a reader per link, then the ping
// task, the housekeeping task and the report, each when named. The tasks keep
// the session alive. Returns their handles, so a caller that closes the
// session can wait until every task has ended.
std::vector<TaskHandle> startSessionLoops(const std::shared_ptr<session>& s,
                                          const sessionLoopNames& names);

}  // namespace korvane
