#include "relay/relay_server.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "bond/loops.h"
#include "common/byte_order.h"
#include "common/version.h"

namespace korvane {
namespace {

// Types a client sends once its session is up; a datagram from an unknown
// address is trial-opened only when it claims one of these.
bool clientType(uint8_t type) {
  switch (type) {
    case kMsgData:
    case kMsgPing:
    case kMsgPong:
    case kMsgParity:
    case kMsgPreflightEnd:
    case kMsgConfig:
    case kMsgRateProbe:
    case kMsgRateEcho:
    case kMsgLinkMap:
    case kMsgResendAsk:
      return true;
    default:
      return false;
  }
}

bool looksLikeHello(std::span<const uint8_t> d) {
  // The size test comes first, so an empty datagram is never indexed.
  return d.size() == kHelloSize && d[0] == kProtocolVersion && d[1] == kMsgHello;
}

}  // namespace

// The members built from settings_ rely on it being declared before them; the settings parameter
// has already been moved from by then.
relayServer::relayServer(relayServerSettings settings, std::shared_ptr<DatagramSocket> socket, packetPlane& plane,
                         crypto::RandomSource& random)
    : settings_(std::move(settings)),
      socket_(std::move(socket)),
      plane_(plane),
      random_(random),
      table_(settings_.minSlot, settings_.maxSlot),
      guard_(settings_.maxClockSkewSeconds),
      helloLimiter_(settings_.helloLimits) {}

void relayServer::log(std::string_view text) const {
  if (settings_.log) settings_.log(text);
}

void relayServer::handleDatagram(std::span<const uint8_t> datagram, const UdpAddress& from, intakeBuffers& work,
                                 relayNow now, const std::array<uint8_t, 4>& localIp) {
  counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
  if (looksLikeHello(datagram)) {
    handleHello(datagram, from, now, localIp);
    return;
  }
  if (datagram.size() > kMaxBondDatagram) {
    // Counted twice on purpose of the totals: 5 too-long datagrams and 3 that nothing could open
    // show as rejected 8, too-long 5.
    counters_.tooLong.fetch_add(1, std::memory_order_relaxed);
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The type byte and the eight-byte counter at offset 1 are read further down with no other
  // length check.
  if (datagram.size() < kMinOpenSize) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Opened payloads land at scratch[9..]: the seal header's place stays free in
  // front and the tag's behind, so an answer is sealed where it stands.
  const std::span<uint8_t> out = std::span(work.scratch).subspan(kSealHeaderSize);
  std::shared_ptr<relaySession> session;
  std::optional<openedView> opened;
  // The sender's address only chooses which sessions to try first; the datagram belongs to the one
  // whose channel opens it.
  sessionCandidates known = table_.candidates(from);
  for (int i = 0; i < known.count && !opened; ++i) {
    if (auto v = known.sessions[i]->ch().openInto(datagram, out)) {
      opened = *v;
      session = known.sessions[i];
    }
  }
  bool viaTrial = false;
  if (!opened) {
    if (!clientType(datagram[0])) {
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Cheapest test first: a counter no channel could accept (random junk)
    // ends here, without a lock beyond the table's or any cryptography.
    table_.plausibleFor(getU64(datagram.data() + 1), work.trials);
    for (const auto& candidate : work.trials) {
      // These sessions failed to open the datagram above, so another attempt would only use up
      // their trial budget.
      if (std::any_of(known.sessions.begin(), known.sessions.begin() + known.count,
                      [&](const auto& k) { return k == candidate; })) {
        continue;
      }
      // Tested before takeTrial, so a session that can't accept a new link doesn't pay for the
      // attempt.
      if (!candidate->canTakeLink(now.unixNanos)) continue;
      if (!candidate->takeTrial(now.steady)) {
        // Counts sessions, not datagrams: if two candidates have no budget left and no other opens
        // it, one datagram adds 2 here and 1 to rejected.
        counters_.trialLimited.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (auto v = candidate->ch().openInto(datagram, out)) {
        opened = *v;
        session = candidate;
        viaTrial = true;
        break;
      }
    }
    work.trials.clear();  // hold no session past this datagram
    if (!opened) {
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  if (session->ended()) return;  // removed while this datagram was on its way

  session->counters().rxDatagrams.fetch_add(1, std::memory_order_relaxed);
  bool added = false;
  const int link = session->learnLink(from, datagram.size(), now.unixNanos, added, localIp);
  // A datagram from a known link of a confirmed session skips this block and the table update in
  // it. The table needs to hear about a first datagram, a sender found by trial or a new link.
  if (!session->confirmed() || viaTrial || added) {
    std::shared_ptr<relaySession> replaced = table_.confirm(session, from, now.steady);
    if (replaced) endSession(replaced, "replaced by a new handshake");
    // The result gates the log line, because later links of a long confirmed session come through
    // here as well.
    if (session->confirm()) {
      log(fmt::format("slot {}: session confirmed from {}", session->slot(), from.toString()));
    }
  }
  if (added) log(fmt::format("slot {}: link {} at {}", session->slot(), link, from.toString()));
  dispatch(session, link, opened->type, opened->payload.size(), work, now);
  // Runs after dispatch so that packets released by the data or parity just added reach
  // deliverOrdered now rather than at the next tick.
  session->drainOrdered();
  session->sendResendAsks(*socket_, now);
}

// Runs the checks from parsing to rate limit before the key exchange in answerHello, and creates a
// session only once an answer exists. Each refusal has its own counter, and no refusal is answered
// on the wire.
void relayServer::handleHello(std::span<const uint8_t> datagram, const UdpAddress& from, relayNow now,
                              const std::array<uint8_t, 4>& localIp) {
  counters_.hellos.fetch_add(1, std::memory_order_relaxed);
  auto hello = parseHello(datagram, settings_.key);
  if (!hello) {
    counters_.helloBad.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!table_.slotAllowed(hello->slot)) {
    counters_.helloSlot.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The guard judges the clock and remembers the random before the rate limit
  // is consulted, so a replayed hello never spends a real client's tokens.
  if (auto admitted = guard_.admit(*hello, now.unixSeconds()); !admitted) {
    // The skew is worked out again here to tell the two refusals apart. With 600 s allowed and the
    // relay at 10000, a client clock of 9300 gives 700 and counts as stale, while 9900 gives 100
    // and so counts as replayed.
    int64_t skew = 0;
    const bool overflow = __builtin_sub_overflow(now.unixSeconds(), hello->clientClock, &skew);
    // The client's clock is an arbitrary 64-bit value, so the difference may not fit; it is
    // clamped to the end it ran past, which keeps the sign right for the log.
    if (overflow) skew = hello->clientClock > 0 ? INT64_MIN : INT64_MAX;
    const bool stale = overflow || skew > settings_.maxClockSkewSeconds || skew < -settings_.maxClockSkewSeconds;
    (stale ? counters_.helloStale : counters_.helloReplayed).fetch_add(1, std::memory_order_relaxed);
    if (stale) logStaleHello(from, skew);
    return;
  }
  // Keyed by IP address without the port, so a source gets no fresh tokens by changing ports.
  if (!helloLimiter_.allow(from.ip, now.steady)) {
    counters_.helloLimited.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto answer = answerHello(*hello, settings_.key, random_, now.unixSeconds());
  if (!answer) {
    counters_.helloFailed.fetch_add(1, std::memory_order_relaxed);
    log(fmt::format("handshake from {} refused: {}", from.toString(), answer.error()));
    return;
  }
  // The session passes itself to the callback as an argument; capturing its shared_ptr instead
  // would make it own itself and never be freed.
  auto session = std::make_shared<relaySession>(
      hello->slot, answer->ch, settings_.fecK, settings_.fecP,
      [this](relaySession& s, std::span<const uint8_t> packet) { deliverOrdered(s, packet); }, now,
      settings_.trials);
  // Installed before the reply leaves, so the client's first datagram finds it.
  std::shared_ptr<relaySession> replaced = table_.installPending(session, from, now.steady);
  // Ended directly instead of through endSession, so a hello that supersedes another writes no
  // closing line with counters.
  if (replaced) replaced->end();
  // If the send fails, the session stays installed; unless a datagram confirms it, maintain later
  // expires it as "never confirmed".
  if (auto sent = socket_->sendFrom(answer->reply, from, localIp); !sent) {
    log(fmt::format("handshake reply to {}: {}", from.toString(), sent.error()));
    return;
  }
  counters_.helloAnswered.fetch_add(1, std::memory_order_relaxed);
  log(fmt::format("slot {}: handshake from {}", hello->slot, from.toString()));
  // Sent after the reply, since the notice is sealed with the channel that the handshake sets up.
  sendNotice(*session, from, localIp);
}

void relayServer::logStaleHello(const UdpAddress& from, int64_t skew) {
  constexpr size_t kMaxLoggedSources = 1024;
  const uint32_t source = getU32(from.ip.data());
  {
    std::lock_guard lock(staleLogMu_);
    // The size test comes first, so once 1024 addresses are stored no further source is logged.
    // Entries are not removed, and the port plays no part in the key.
    if (staleLogged_.size() >= kMaxLoggedSources || !staleLogged_.insert(source).second) return;
  }
  const bool behind = skew >= 0;
  // Negating INT64_MIN would overflow, so it is shown as INT64_MAX. A skew of -900 prints as 900 s
  // "ahead of", and 900 as 900 s "behind".
  const int64_t seconds = behind ? skew : (skew == INT64_MIN ? INT64_MAX : -skew);
  log(fmt::format("handshake from {} refused: the client's clock is {} s {} the relay's (allowed: {} s) - correct "
                  "the clock of the client or of the relay",
                  from.toString(), seconds, behind ? "behind" : "ahead of", settings_.maxClockSkewSeconds));
}

void relayServer::sendNotice(relaySession& session, const UdpAddress& to, const std::array<uint8_t, 4>& localIp) {
  // markNoticeSent comes last in the test below, so an empty or oversized text doesn't use up the
  // session's one notice.
  const std::string& text = settings_.noticeText;
  // One notice per session: a client shows a mismatch to its user each time.
  if (text.empty() || text.size() > kMaxDatagram - kSealOverhead || !session.markNoticeSent(0)) return;
  // Laid out for sealing in place: the header's room in front, the text after it, and the rest of
  // kSealOverhead behind.
  std::vector<uint8_t> datagram(text.size() + kSealOverhead);
  std::memcpy(datagram.data() + kSealHeaderSize, text.data(), text.size());
  session.sendTo(to, kMsgNotice, datagram, *socket_, localIp);
}

void relayServer::dispatch(const std::shared_ptr<relaySession>& session, int link, uint8_t type,
                           size_t payloadSize, intakeBuffers& work, relayNow now) {
  const std::span<uint8_t> payload = std::span(work.scratch).subspan(kSealHeaderSize, payloadSize);
  switch (type) {
    case kMsgData:
      handleData(*session, payload, work, now);
      break;
    case kMsgPing:
      if (payload.size() < kPingSize) {
        counters_.malformed.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      // The whole payload goes back, so MTU probes return at full size.
      session->sendOnLink(link, kMsgPong, std::span(work.scratch).first(payloadSize + kSealOverhead), *socket_);
      break;
    case kMsgPong:
      session->notePong(link, payload, now.unixNanos);
      break;
    case kMsgRateProbe:
      session->answerRateProbe(link, payload, *socket_, now);
      break;
    case kMsgRateEcho:
      session->noteRateAnswer(link, payload, now);
      break;
    case kMsgLinkMap:
      session->noteLinkMap(link, payload, now);
      break;
    case kMsgResendAsk:
      session->answerResendAsk(payload, *socket_, now);
      break;
    case kMsgParity:
      session->counters().rxParity.fetch_add(1, std::memory_order_relaxed);
      if (!session->addParity(payload, now.steady)) session->counters().rxDropped.fetch_add(1, std::memory_order_relaxed);
      break;
    case kMsgPreflightEnd:
      if (table_.remove(session)) endSession(session, "preflight ended");
      break;
    case kMsgConfig:
      if (payload.size() < 3) {
        counters_.malformed.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      {
        const int mtu = getU16(payload.data());
        const int links = payload[2];
        if (mtu != session->clientMtu() || links != session->clientLinks()) {
          session->setClientConfig(mtu, links);
          log(fmt::format("slot {}: client tunnel MTU {}, {} links", session->slot(), mtu, links));
        }
      }
      break;
    default:
      break;  // opened correctly, counted, nothing more to do
  }
}

// Both data paths use this before handing a packet to the plane.
bool relayServer::fromClientAcceptable(const relaySession& session, std::span<const uint8_t> packet) {
  // An IPv4 header has at least 20 bytes and its version in the top four bits: 0x45 gives 4 and
  // passes, 0x60 gives 6 and is counted malformed. The length test also covers the read of the
  // source address at bytes 12 to 15.
  if (packet.size() < 20 || (packet[0] >> 4) != 4) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // A client speaks only for its own tunnel address.
  if (!std::equal(packet.begin() + 12, packet.begin() + 16, session.tunnelAddress().begin())) {
    counters_.spoofed.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void relayServer::handleData(relaySession& session, std::span<uint8_t> payload, intakeBuffers& work, relayNow now) {
  // The reads below reach offset 9 (eight bytes from offset 2), so kDataHeaderSize must not fall
  // below 10.
  if (payload.size() < kDataHeaderSize) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  session.counters().rxData.fetch_add(1, std::memory_order_relaxed);
  const std::span<uint8_t> packet = payload.subspan(kDataHeaderSize);
  // A first byte of 1 sends the packet straight to the plane; other values go through the
  // session's ordered path.
  if (payload[0] == 1) {
    if (!fromClientAcceptable(session, packet)) return;
    // The frame carries a length but no offset, so the packet must start at kFrameHeadroom. That
    // holds as long as kSealHeaderSize and kDataHeaderSize add up to it.
    packetFrame frame{std::span(work.scratch), packet.size()};
    plane_.fromClient(session.slot(), frame);
    return;
  }
  // Just emptiness is checked at this point; the address check waits for deliverOrdered, which
  // also sees packets rebuilt from parity.
  if (packet.empty()) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  session.addOrdered(getU64(payload.data() + 2), packet, now.steady, payload[1]);
}

// Called by a session while it drains, on a reader or on the timer task, which is why the buffer
// is per thread.
void relayServer::deliverOrdered(relaySession& session, std::span<const uint8_t> packet) {
  if (!fromClientAcceptable(session, packet) || packet.size() > packetFrame::capacityOf(kMaxDatagram)) return;
  // The reorder buffer hands out its own copy, read-only; the plane gets a
  // frame with room around the packet, one per thread.
  thread_local std::vector<uint8_t> buffer(kMaxDatagram + kFrameHeadroom + kFrameTailroom);
  std::memcpy(buffer.data() + kFrameHeadroom, packet.data(), packet.size());
  packetFrame frame{std::span(buffer), packet.size()};
  plane_.fromClient(session.slot(), frame);
}

// Returns false when the slot has no live session or the frame lacks room. Holding the shared_ptr
// keeps the session valid even if a reader removes it during the send.
bool relayServer::sendToClient(uint8_t slot, packetFrame& frame, bool more) {
  std::shared_ptr<relaySession> session = table_.forSlot(slot);
  if (!session || session->ended()) return false;
  // The packet is sealed where it lies, so header and tag need this space around it.
  if (frame.buffer.size() < frame.length + kFrameHeadroom + kFrameTailroom) return false;
  return session->sendPacket(frame, *socket_, settings_.clock(), more);
}

void relayServer::endSession(const std::shared_ptr<relaySession>& session, std::string_view why) {
  // Comes first so that tasks still holding the session stop at their ended() checks; one already
  // past its check can still move the counters read below.
  session->end();
  const auto& c = session->counters();
  const reorderStats reorder = session->reorderState();
  log(fmt::format("slot {}: session closed ({}); in {} datagrams, {} data, {} parity, {} rebuilt, {} holes skipped "
                  "({} late arrivals passed on), {} asked again; out {} data, {} parity, {} resent",
                  session->slot(), why, c.rxDatagrams.load(), c.rxData.load(), c.rxParity.load(),
                  c.fecRecovered.load(), reorder.skipped, reorder.late, c.resendAsked.load(), c.txData.load(),
                  c.txParity.load(), c.txResent.load()));
}

void relayServer::tick(relayNow now) {
  table_.collect(tickSessions_);
  for (const auto& session : tickSessions_) {
    // Must precede the drain: a hole given up here is what lets the packets waiting behind it out.
    session->tick(now.steady);
    session->drainOrdered();
    session->sendResendAsks(*socket_, now);
    session->probeLinks(*socket_, now);
  }
  // Hold no session longer than its tick: an ended one goes with its last user.
  for (auto& session : tickSessions_) session.reset();
}

void relayServer::maintain(relayNow now) {
  for (const auto& session : table_.all()) {
    // Silent links go before pingLinks, so no ping is spent on a link just dropped.
    for (const UdpAddress& gone : session->forgetSilentLinks(now.unixNanos)) {
      log(fmt::format("slot {}: link at {} forgotten (silent)", session->slot(), gone.toString()));
    }
    session->pingLinks(*socket_, now.unixNanos);
    session->observe(now.steady, now.unixNanos);
    session->tuneReorderWait(now.unixNanos);
    // The reorder wait may just have changed, so holes are judged again at once instead of at the
    // next tick.
    session->tick(now.steady);
    session->drainOrdered();
    session->sendResendAsks(*socket_, now);
  }
  // expire() has already taken these out of the table, so unlike in closeAll no remove() is
  // needed.
  for (const auto& session : table_.expire(now)) {
    endSession(session, session->confirmed() ? "idle" : "never confirmed");
  }
  helloLimiter_.prune(now.steady);
}

void relayServer::closeAll() {
  for (const auto& session : table_.all()) {
    // A session that something else has already removed is skipped, so it isn't logged as closed
    // again.
    if (table_.remove(session)) endSession(session, "relay stopping");
  }
}

// The counters are totals since the server was built and are read one by one, so while readers run
// the line is not an exact snapshot.
std::string relayServer::statsLine() const {
  const relayCounters& c = counters_;
  return fmt::format(
      "stats: sessions {} datagrams {} rejected {} too-long {} malformed {} spoofed {} trial-limited {}; hellos {} "
      "answered {} bad {} slot {} stale {} replayed {} limited {} failed {}",
      table_.sessionCount(), c.datagrams.load(), c.rejected.load(), c.tooLong.load(), c.malformed.load(),
      c.spoofed.load(), c.trialLimited.load(), c.hellos.load(), c.helloAnswered.load(), c.helloBad.load(), c.helloSlot.load(),
      c.helloStale.load(), c.helloReplayed.load(), c.helloLimited.load(), c.helloFailed.load());
}

}  // namespace korvane
