#include "bond/loops.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "common/byte_order.h"

namespace korvane {

namespace {

constexpr uint8_t kProbeFill = 'Z';

std::string ipText(const UdpAddress& address) {
  return fmt::format("{}.{}.{}.{}", address.ip[0], address.ip[1], address.ip[2], address.ip[3]);
}

// Byte 0 is the link index and bytes 1 to 8 the send time; anything after them in the buffer is
// left as it was.
void writePingHeader(uint8_t* out, size_t index, int64_t nowUnixNanos) {
  out[0] = static_cast<uint8_t>(index);
  putU64(out + 1, static_cast<uint64_t>(nowUnixNanos));
}

// A ticker that does not drift: waits for the next multiple of `period` from
// the start, or returns false when `done` fires first. A tick missed by a
// long pass is skipped rather than run twice.
class ticker {
 public:
  // The first tick comes one full period after construction, not at once.
  ticker(const Signal& done, SteadyClock::duration period)
      : done_(done), period_(period), next_(steadyNow() + period) {}

  bool wait() {
    if (done_.waitUntil(next_)) return false;
    next_ += period_;
    const SteadyTime now = steadyNow();
    // With a period of 1 s, if the tick due at 10 s is only taken at 12.4 s, the next would be 11
    // s, already past, so the schedule restarts at 13.4 s.
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  const Signal& done_;
  const SteadyClock::duration period_;
  SteadyTime next_;
};

}  // namespace

void readPathLoop(session& s, size_t index, pathState& link) {
  std::vector<uint8_t> buffer(kReadBufferSize);
  while (!s.closed.load() && link.conn()) {
    // What delivery holds back goes on before this reader waits.
    auto got = link.recvDatagram(buffer, SteadyTime::min());
    // The first receive does not wait, so a timeout here means the socket is drained. Flushing
    // only then lets a burst be handled without a flush between datagrams, yet holds nothing back
    // while the second receive waits.
    if (!got && got.error().is(socketTimeoutError())) {
      if (s.deliverFlush) s.deliverFlush();
      got = link.recvDatagram(buffer);
    }
    if (!got) {
      // Tested before the error is looked at, so that closing the session is not counted as loss
      // on the link.
      if (s.closed.load()) return;
      if (got.error().is(socketTimeoutError())) continue;
      raiseLossOnReadError(link);
      // Stops a socket that keeps failing from spinning this thread; the done signal ends the
      // pause early.
      s.done.waitFor(kReadErrorPause);
      continue;
    }
    if (got->size == 0) continue;
    if (got->from && link.remote && !(*got->from == *link.remote)) {
      std::string source = ipText(*got->from);
      // Remembering the last source limits the log to one line per change of address instead of
      // one per datagram.
      if (source != link.altSrc) {
        link.altSrc = source;
        s.logLine(fmt::format("link {}: server replies from {} (still accepted)", link.Name, source));
      }
    }
    // The span points into the buffer that the next receive overwrites, so it is valid for this
    // call only.
    s.handleDatagram(index, std::span<uint8_t>(buffer.data(), got->size));
  }
}

void pingAll(session& s) {
  std::array<uint8_t, kPingSize> ping{};
  for (size_t i = 0; i < s.paths.size(); ++i) {
    const pathState& link = *s.paths[i];
    if (!link.Enabled || !link.conn()) continue;
    // Stamped anew for each link, so time spent sending on earlier links does not count towards
    // this one's round trip.
    writePingHeader(ping.data(), i, s.clock.unixNanos());
    s.send(i, kMsgPing, ping);
  }
}

void tuneReorderWait(session& s) {
  const int64_t now = s.clock.unixNanos();
  double jitter = 0;
  linkRtts rtts;
  for (const auto& link : s.paths) {
    jitter = std::max(jitter, link->jitter.load());
    const double rtt = link->rtt.load();
    if (!link->Enabled || rtt <= 0 || !link->alive(now)) continue;
    rtts.add(rtt);
  }
  // Without a live link that has a measured round trip there is nothing to derive from, and the
  // previous waits stay in force.
  if (rtts.empty()) return;
  const double wait = reorderMaxWaitFor(rtts, jitter);
  // The computed waits are in seconds as doubles: 0.045 becomes 45 ms in the clock's own unit.
  s.reorder.setMaxWait(std::chrono::round<SteadyClock::duration>(
      std::chrono::duration<double>(wait)));
  s.reorder.setResendWait(std::chrono::round<SteadyClock::duration>(
      std::chrono::duration<double>(resendWaitFor(rtts.lowest(), rtts.second(), jitter))));
}

// The order matters: waits are retuned before the reorder tick that uses them, the live set is
// updated before the equalizer releases, and the flush follows both so that what they let go
// leaves in this pass.
void housekeeping(session& s, SteadyTime now) {
  std::array<linkView, kSchedMaxLinks> views;
  const size_t n = s.linkViews(views, s.clock.unixNanos());
  s.sched.observe(std::span<const linkView>(views.data(), n), now);
  tuneReorderWait(s);
  s.reorder.tick(now);
  uint32_t live = 0;
  const int64_t unixNow = s.clock.unixNanos();
  // The limit of 32 keeps the shift inside the mask. Links 0 and 2 alive give 0b101.
  for (size_t i = 0; i < s.paths.size() && i < 32; ++i) {
    const pathState& link = *s.paths[i];
    if (link.Enabled && link.alive(unixNow)) live |= uint32_t{1} << i;
  }
  s.equalizer.setLiveLinks(live);
  s.equalizer.release(now);
  if (s.deliverFlush) s.deliverFlush();
  const reorderStats stats = s.reorder.stats();
  // The reorder stats are running totals, so they replace the session's copies rather than being
  // added to them.
  s.holesSkipped.store(stats.skipped);
  s.lateDelivered.store(stats.late);
}

void pingLoop(session& s) {
  ticker tick(s.done, kPingEvery);
  std::array<uint8_t, kPingSize> ping{};
  while (tick.wait()) {
    for (size_t i = 0; i < s.paths.size(); ++i) {
      pathState& link = *s.paths[i];
      if (!link.Enabled || !link.conn()) continue;
      writePingHeader(ping.data(), i, s.clock.unixNanos());
      s.send(i, kMsgPing, ping);
      // A link that has never answered has no measured round trip, and its loss estimate is left
      // alone.
      if (link.rtt.load() > 0) decayLossOnTick(link);
    }
    housekeeping(s, s.clock.steady());
  }
}

void reorderLoop(session& s) {
  ticker tick(s.done, kHousekeepingEvery);
  rateProbeTimer probes;
  while (tick.wait()) {
    const SteadyTime now = s.clock.steady();
    housekeeping(s, now);
    if (rateProbeDue(probes, s.tunSent.load(std::memory_order_relaxed), now, s.lastRateAnswer())) {
      s.sendRateProbes();
    } else if (linkMapDue(probes, now)) {
      s.sendLinkMaps();
    }
  }
}

void reportPaths(session& s, std::chrono::nanoseconds delay) {
  s.done.waitFor(delay);
  int silent = 0;
  for (size_t i = 0; i < s.paths.size(); ++i) {
    const pathState& link = *s.paths[i];
    if (!link.Enabled || !link.conn()) continue;
    const double rtt = link.rtt.load();
    if (rtt > 0) {
      // Links are numbered from 1 for the reader of the log, while pings carry the index from 0.
      // The round trip is kept in seconds, hence the factor of 1000.
      s.logLine(fmt::format("link {} ({}): registered by server, rtt {:.0f} ms", i + 1, link.LocalIP,
                            rtt * 1000));
    } else {
      s.logLine(fmt::format(
          "link {} ({}): NO REPLY from the server - this adapter cannot reach the VPS (Windows may "
          "be sending this link through the default adapter; re-pick the adapter in Settings so "
          "its interface index is set)",
          i + 1, link.LocalIP));
      ++silent;
    }
  }
  // A session with a single path has nothing to aggregate, so its silence gets only the line
  // above.
  if (silent > 0 && s.paths.size() >= 2) {
    s.logLine(fmt::format("aggregation is limited: {} of {} links never answered", silent,
                          s.paths.size()));
  }
}

void sendProbePings(session& s, int size) {
  // The sum is taken in 64 bits so a size near the int limit cannot overflow. The lower bound
  // keeps the fill range below from running backwards, and the upper one is the array's size.
  const size_t length =
      static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(size) + kDataHeaderSize,
                                              kPingSize, kProbeMaxPayload));
  std::array<uint8_t, kProbeMaxPayload> payload;
  // The filler is the same for all links and written once; the loop rewrites just the header.
  std::fill(payload.begin() + kPingSize, payload.begin() + length, kProbeFill);
  for (size_t i = 0; i < s.paths.size(); ++i) {
    writePingHeader(payload.data(), i, s.clock.unixNanos());
    s.send(i, kMsgPing, std::span<const uint8_t>(payload.data(), length));
  }
}

// An empty name leaves that task out, so a caller picks the loops it needs. The returned handles
// belong to the caller.
std::vector<TaskHandle> startSessionLoops(const std::shared_ptr<session>& s,
                                          const sessionLoopNames& names) {
  std::vector<TaskHandle> tasks;
  if (!names.reader.empty()) {
    for (size_t i = 0; i < s->paths.size(); ++i) {
      // Capturing the shared pointer by value keeps the session, and the path referenced here,
      // alive until the reader returns.
      tasks.push_back(safeGo(names.reader, [s, i] { readPathLoop(*s, i, *s->paths[i]); }));
    }
  }
  if (!names.ping.empty()) tasks.push_back(safeGo(names.ping, [s] { pingLoop(*s); }));
  if (!names.housekeeping.empty()) {
    tasks.push_back(safeGo(names.housekeeping, [s] { reorderLoop(*s); }));
  }
  if (!names.report.empty()) tasks.push_back(safeGo(names.report, [s] { reportPaths(*s); }));
  return tasks;
}

}  // namespace korvane
