#include "bond/session.h"

#include <algorithm>
#include <cmath>

#include "common/byte_order.h"
#include "common/strings.h"

namespace korvane {

namespace {

constexpr double kLossMax = 0.5;
constexpr double kSampleMaxSeconds = 5;
constexpr double kSpikeMinRise = 0.015;
constexpr double kSpikeRatio = 1.75;
constexpr int kSpikesAdopted = 3;

double clampLoss(double value) { return std::clamp(value, 0.0, kLossMax); }

// Per-thread scratch buffer for sealing: it keeps its capacity, so steady
// traffic does not allocate. Each sending thread (tunnel reader, ping task,
// readers answering pings) has its own.
std::vector<uint8_t>& sealScratch(size_t size) {
  thread_local std::vector<uint8_t> buffer;
  if (buffer.size() < size) buffer.resize(size);
  return buffer;
}

// Ordered traffic from the relay comes striped over links whose delays differ
// by tens of ms at up to line rate, so a hole's packet may trail more than 128
// later numbers without being lost; holes the links prove lost are given up at
// once instead. A packet whose hole was given up on and that turns up after
// all (reordering inside one link: Wi-Fi, LTE) is still delivered: for TCP it
// is reordering, where a drop would be a loss.
//
// A download's first overflow is judged more leniently than the relay judges
// an upload's (youngOverflowLosses 8, not 4). The relay's sender has not yet
// learnt how much the quickest link holds when a download starts, and fills
// it past its buffer: five or six of its packets are lost there while the
// other links still carry little. Given up, they end the stream's start at
// 170-270 packets, and a CUBIC download with 1 % loss on one link carried
// 33-53 Mbit/s in four of six 12 s lab runs (57 on average); asked for, the
// sender learns the link's ceiling and moves the surplus to the other links
// without the stream's sender backing off (none of six under 68, 78 on
// average; BBR and clean links unchanged). At the relay the same setting
// cost uploads 4.5 Mbit/s on average over nine runs each, so it keeps the
// default there.
constexpr reorderOptions kClientReorderOptions{
    .aheadLimit = 4096, .deliverLate = true, .linkEvidence = true, .youngOverflowLosses = 8};

std::string tunnelAddress(uint8_t slot) { return "10.77.0." + std::to_string(slot); }

}  // namespace

void putDataHeader(uint8_t* at, uint8_t trafficClass, int link, uint64_t sequence) {
  at[0] = trafficClass;
  at[1] = static_cast<uint8_t>(link);
  putU64(at + 2, sequence);
  at[10] = 0;
}

bool applyRttSample(pathState& link, double sample) {
  if (!(sample > 0 && sample < kSampleMaxSeconds)) return false;
  const double rtt = link.rtt.load();
  if (rtt == 0) {
    link.rtt.store(sample);
    link.rttSpikeCount.store(0);
  } else {
    link.jitter.store(0.7 * link.jitter.load() + 0.3 * std::fabs(sample - rtt));
    double w;
    int spikes;
    if (sample < rtt) {
      w = 0.35;
      spikes = 0;
    } else if (sample - rtt > kSpikeMinRise && sample > kSpikeRatio * rtt) {
      spikes = link.rttSpikeCount.load() + 1;
      w = spikes < kSpikesAdopted ? 0.05 : 0.2;
    } else {
      w = 0.12;
      spikes = 0;
    }
    link.rtt.store(w * sample + (1 - w) * rtt);
    link.rttSpikeCount.store(spikes);
  }
  link.loss.store(clampLoss(0.9 * link.loss.load()));
  return true;
}

void raiseLossOnSendFailure(pathState& link) {
  link.loss.store(clampLoss(0.9 * link.loss.load() + 0.1));
}

void raiseLossOnReadError(pathState& link) {
  link.loss.store(clampLoss(0.85 * link.loss.load() + 0.15));
}

void decayLossOnTick(pathState& link) { link.loss.store(clampLoss(0.97 * link.loss.load())); }

session::session(uint8_t slotValue, const handshake& hs, std::vector<std::shared_ptr<pathState>> links, int k,
                 int p, std::string_view strategyName, deliverFn deliver, logFn logf)
    : slot(slotValue),
      clientIP(tunnelAddress(slotValue)),
      clientBytes(parseIPv4(tunnelAddress(slotValue)).value_or(std::array<uint8_t, 4>{})),
      ch(hs.ch),
      paths(std::move(links)),
      fecEnc(fecValid(k, p) ? k : 0, fecValid(k, p) ? p : 0),
      fecDec(fecValid(k, p) ? k : 0, fecValid(k, p) ? p : 0),
      equalizer([this](std::span<const uint8_t> packet) {
        if (deliver_) deliver_(packet);
      }),
      reorder(
          [this](std::span<const uint8_t> packet, packetOrigin origin, SteadyTime now) {
            // Only "auto" gives up the first second of new connections' latency
            // for delay-based senders' throughput; the other strategies keep
            // it (their users chose latency, or one link per flow).
            equalizer.offer(packet, origin.link, origin.arrived, now, strategy.get() == schedStrategy::automatic);
          },
          kReorderDefaultWait, kClientReorderOptions),
      sched(static_cast<int>(paths.size()), steadyNow()),
      strategy(strategyName),
      deliver_(std::move(deliver)),
      logf_(std::move(logf)) {
  // With FEC on, a hole the links prove lost still waits for its block's
  // parity (the relay uses the same k both ways).
  reorder.setEvidenceBlock(fecDec.k());
  reorder.setResendAsk(
      [this](std::span<const resendRange> ranges, uint8_t lossyLinks) { return askResend(ranges, lossyLinks); });
}

session::~session() = default;

std::shared_ptr<session> newSession(uint8_t slot, const handshake& hs,
                                    std::vector<std::shared_ptr<pathState>> links, int k, int p,
                                    std::string_view strategy, session::deliverFn deliver,
                                    session::logFn logf) {
  std::shared_ptr<session> s(
      new session(slot, hs, std::move(links), k, p, strategy, std::move(deliver), std::move(logf)));
  const int64_t now = s->clock.unixNanos();
  for (const auto& link : s->paths) link->lastPong.store(now);
  return s;
}

size_t session::linkViews(std::array<linkView, kSchedMaxLinks>& out, int64_t nowUnixNanos) const {
  const size_t n = std::min(paths.size(), out.size());
  for (size_t i = 0; i < n; ++i) {
    const pathState& link = *paths[i];
    out[i] = linkView{link.Enabled, link.alive(nowUnixNanos), link.rtt.load(), link.loss.load(),
                      link.bytesUp.load()};
  }
  return n;
}

pathChoice session::choosePath(std::span<const uint8_t> packet) {
  std::array<linkView, kSchedMaxLinks> views;
  const size_t n = linkViews(views, clock.unixNanos());
  return korvane::choosePath(
      packet, strategy.get(),
      schedContext{std::span<const linkView>(views.data(), n), sched, flows_, mu_, clock.steady()});
}

void session::sendPacket(std::span<const uint8_t> packet, bool more) {
  sendOrBatch(packet, more);
  // The last packet of a run sends the batches, whatever became of it.
  if (!more && batched_) {
    for (size_t i = 0; i < batches_.size(); ++i) flushBatch(i);
    batched_ = false;
    // Only now are the batched numbers on their way: a rate probe that said
    // so earlier could overtake them and make the relay give them up.
    if (batchedSentBelow_ > orderedSentBelow_.load(std::memory_order_relaxed)) {
      orderedSentBelow_.store(batchedSentBelow_, std::memory_order_release);
    }
  }
}

void session::sendOrBatch(std::span<const uint8_t> packet, bool more) {
  tunRead.fetch_add(1, std::memory_order_relaxed);
  if (packet.size() < kMinIPv4Packet || (packet[0] >> 4) != 4) {
    tunDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  pathChoice choice = choosePath(packet);
  if (appPath) {
    const int pinned = appPath(packet);
    if (pinned >= 0) {
      choice.link = pinned;
      choice.trafficClass = kClassDirect;
    }
  }
  if (choice.link < 0) {
    tunDropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  uint64_t sequence;
  {
    std::lock_guard lock(mu_);
    sequence = seq_[choice.trafficClass]++;
  }

  // Header and packet are written straight into the datagram's place (the
  // link's batch, or the sealing buffer) and sealed there: one copy from the
  // tunnel packet to the datagram.
  const size_t target = static_cast<size_t>(choice.link);
  const size_t payloadSize = kDataHeaderSize + packet.size();
  const size_t sealedSize = payloadSize + kSealOverhead;
  const bool batch = (more || batched_) && target < batches_.size();
  std::span<uint8_t> datagram;
  if (batch) {
    if (!batches_[target].fits(sealedSize)) flushBatch(target);
    datagram = batches_[target].append(sealedSize);
    batched_ = true;
  } else {
    datagram = std::span<uint8_t>(sealScratch(sealedSize).data(), sealedSize);
  }
  uint8_t* payload = datagram.data() + kSealHeaderSize;
  putDataHeader(payload, choice.trafficClass, choice.link, sequence);
  std::copy(packet.begin(), packet.end(), payload + kDataHeaderSize);
  if (batch) {
    // Sealed now, so the datagrams take their nonces in sending order.
    if (ch) ch->sealInPlace(kMsgData, datagram);
  } else {
    sendSealed(target, kMsgData, datagram);
  }
  if (choice.trafficClass == kClassOrdered) {
    if (batch) {
      batchedSentBelow_ = sequence + 1;
    } else {
      orderedSentBelow_.store(sequence + 1, std::memory_order_release);
    }
    // Only a relay that answers rate probes asks for resends.
    if (lastRateAnswer_.load(std::memory_order_relaxed) != 0) resends.keep(sequence, choice.link, packet);
  }
  tunSent.fetch_add(1, std::memory_order_relaxed);

  if (choice.trafficClass == kClassOrdered && fecEnc.k() > 0) {
    auto shards = fecEnc.push(sequence, packet);
    std::array<linkView, kSchedMaxLinks> views;
    for (const auto& shard : shards) {
      const size_t m = linkViews(views, clock.unixNanos());
      int link =
          pickPathExcept(std::span<const linkView>(views.data(), m), sched, choice.link, clock.steady());
      if (link < 0) link = choice.link;
      send(static_cast<size_t>(link), kMsgParity, shard);
    }
  }
}

void session::flushBatch(size_t index) {
  sendBatch& batch = batches_[index];
  if (batch.empty()) return;
  const size_t count = batch.count();
  std::shared_ptr<DatagramSocket> socket = index < paths.size() ? paths[index]->conn() : nullptr;
  if (socket) {
    pathState& link = *paths[index];
    auto sent = socket->sendSegments(batch.bytes(), batch.segmentSize(), link.remote ? &*link.remote : nullptr);
    countSend(link, sent.has_value(), batch.bytes().size(), count);
  }
  batch.clear();
}

void session::send(size_t index, uint8_t type, std::span<const uint8_t> payload) {
  if (index >= paths.size() || !ch) return;
  const size_t sealedSize = payload.size() + kSealOverhead;
  std::vector<uint8_t>& buffer = sealScratch(sealedSize);
  std::copy(payload.begin(), payload.end(), buffer.begin() + kSealHeaderSize);
  sendSealed(index, type, std::span<uint8_t>(buffer.data(), sealedSize));
}

void session::sendSealed(size_t index, uint8_t type, std::span<uint8_t> packet) {
  if (index >= paths.size() || !ch) return;
  pathState& link = *paths[index];
  // Hold our own reference: a concurrent close() then wakes or fails this
  // call instead of releasing the socket under it.
  std::shared_ptr<DatagramSocket> socket = link.conn();
  if (!socket) return;
  ch->sealInPlace(type, packet);
  countSend(link, socket->send(packet, link.remote ? &*link.remote : nullptr).has_value(), packet.size(), 1);
}

void session::countSend(pathState& link, bool sent, size_t bytes, size_t datagrams) {
  if (sent) {
    link.bytesUp.fetch_add(bytes, std::memory_order_relaxed);
    link.pktsUp.fetch_add(datagrams, std::memory_order_relaxed);
  } else {
    sendFailed.fetch_add(datagrams, std::memory_order_relaxed);
    raiseLossOnSendFailure(link);
  }
}

void session::handleDatagram(size_t index, std::span<uint8_t> datagram) {
  rxDatagrams.fetch_add(1, std::memory_order_relaxed);
  if (index >= paths.size() || !ch) {
    rxRejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t rawSize = datagram.size();
  auto opened = ch->openInPlace(datagram);
  if (!opened) {
    rxRejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  pathState& link = *paths[index];
  link.bytesDown.fetch_add(rawSize, std::memory_order_relaxed);
  link.pktsDown.fetch_add(1, std::memory_order_relaxed);
  link.lastPong.store(clock.unixNanos());

  const std::span<const uint8_t> payload = opened->payload;
  switch (opened->type) {
    case kMsgData:
      handleData(payload);
      break;
    case kMsgPing:
      if (payload.size() >= kPingSize) send(index, kMsgPong, payload.first(kPingSize));
      break;
    case kMsgPong:
      handlePong(link, payload);
      break;
    case kMsgParity: {
      const SteadyTime now = clock.steady();
      parityResult result = fecDec.addParity(payload, now);
      for (const recoveredPacket& packet : result.packets) {
        if (!forUs(packet.payload)) continue;
        fecRecover.fetch_add(1, std::memory_order_relaxed);
        reorder.add(packet.sequence, packet.payload, now);
      }
      break;
    }
    case kMsgNotice:
      handleNotice(payload);
      break;
    case kMsgRateProbe:
      answerRateProbe(index, link, payload);
      break;
    case kMsgLinkMap:
      noteLinkMap(index, payload);
      break;
    case kMsgResendAsk:
      answerResendAsk(payload);
      break;
    case kMsgRateEcho:
      if (auto echo = decodeRateEcho(payload)) {
        const SteadyTime now = clock.steady();
        lastRateAnswer_.store(steadyNanos(now), std::memory_order_relaxed);
        sched.noteAnswer(static_cast<int>(index), *echo, now);
      }
      break;
    default:
      break;
  }
}

void session::answerResendAsk(std::span<const uint8_t> payload) {
  const auto ranges = decodeResendAsk(payload);
  if (!ranges) return;
  noteLossyLinks(sched, resendAskLossyLinks(payload), clock.steady());
  std::array<linkView, kSchedMaxLinks> views;
  const size_t n = linkViews(views, clock.unixNanos());
  const auto resendOne = [this](uint64_t sequence, int link, std::span<const uint8_t> packet) {
    const size_t sealedSize = kDataHeaderSize + packet.size() + kSealOverhead;
    std::vector<uint8_t>& buffer = sealScratch(sealedSize);
    putDataHeader(buffer.data() + kSealHeaderSize, kClassOrdered, link, sequence);
    std::copy(packet.begin(), packet.end(), buffer.begin() + kSealHeaderSize + kDataHeaderSize);
    sendSealed(static_cast<size_t>(link), kMsgData, std::span<uint8_t>(buffer.data(), sealedSize));
    resent.fetch_add(1, std::memory_order_relaxed);
  };
  // The free function, not the counter of the same name.
  korvane::resendAsked(*ranges, resends, sched, std::span<const linkView>(views.data(), n), clock.steady(),
                       resendOne);
}

bool session::askResend(std::span<const resendRange> ranges, uint8_t lossyLinks) {
  if (lastRateAnswer_.load(std::memory_order_relaxed) == 0) return false;
  std::array<linkView, kSchedMaxLinks> views;
  const size_t n = linkViews(views, clock.unixNanos());
  const std::array<int, 2> links = askLinks(std::span<const linkView>(views.data(), n));
  if (links[0] < 0) return false;
  const std::vector<uint8_t> ask = encodeResendAsk(ranges, lossyLinks);
  for (int link : links) {
    if (link >= 0) send(static_cast<size_t>(link), kMsgResendAsk, ask);
  }
  for (const resendRange& range : ranges) resendAsked.fetch_add(range.count, std::memory_order_relaxed);
  return true;
}

void session::answerRateProbe(size_t index, const pathState& link, std::span<const uint8_t> payload) {
  auto probe = decodeRateProbe(payload);
  if (!probe) return;
  const SteadyTime steady = clock.steady();
  notePeerMap(index, *probe, payload, steady);
  const auto echo = encodeRateEcho(rateEcho{.probe = *probe,
                                            .receivedBytes = link.bytesDown.load(std::memory_order_relaxed),
                                            .receivedAt = steadyNanos(steady)});
  send(index, kMsgRateEcho, echo);
}

void session::notePeerMap(size_t index, const rateProbe& probe, std::span<const uint8_t> payload,
                          SteadyTime now) {
  // A map's clock stamp is as good a delay sample as a probe's.
  equalizer.noteProbe(probe.index, static_cast<int>(index), probe.sentAt, now);
  reorder.linkPassed(probe.index, probe.sentBelow, now);
  if (const auto map = decodeLinkMap(payload)) {
    reorder.linkSent(probe.index, *map, equalizer.queueOf(probe.index), now);
  }
}

void session::noteLinkMap(size_t index, std::span<const uint8_t> payload) {
  if (const auto probe = decodeRateProbe(payload)) notePeerMap(index, *probe, payload, clock.steady());
}

void session::sendRateProbes() { sendLinkNotes(true); }

void session::sendLinkMaps() { sendLinkNotes(false); }

void session::sendLinkNotes(bool probes) {
  const SteadyTime now = clock.steady();
  const bool answered = lastRateAnswer_.load(std::memory_order_relaxed) != 0;
  for (size_t i = 0; i < paths.size() && i < static_cast<size_t>(kSchedMaxLinks); ++i) {
    const pathState& link = *paths[i];
    if (!link.Enabled || !link.conn()) continue;
    const uint64_t sentBelow = orderedSentBelow_.load(std::memory_order_acquire);
    const uint64_t sentBytes = link.bytesUp.load(std::memory_order_relaxed);
    if (!answered) {
      // A relay that has not answered yet may not know maps.
      if (probes) {
        send(i, kMsgRateProbe, encodeRateProbe(sched.probeSent(static_cast<int>(i), now, sentBytes, sentBelow)));
      }
      continue;
    }
    // The numbers put on this link since its last probe or map (the newest
    // kLinkMapMax of them), so the relay can tell a loss there at once.
    linkMap map;
    resends.mapLink(static_cast<int>(i), mappedBelow_[i], sentBelow, map);
    if (!probes && map.carried() < kLinkMapMinCarried) continue;
    mappedBelow_[i] = sentBelow;
    // Only a probe goes to the arrival model: it is the one answered.
    const rateProbe probe = probes ? sched.probeSent(static_cast<int>(i), now, sentBytes, sentBelow)
                                   : probeFields(static_cast<int>(i), now, sentBytes, sentBelow);
    send(i, probes ? kMsgRateProbe : kMsgLinkMap, encodeRateProbe(probe, map));
  }
}

void session::handlePong(pathState& link, std::span<const uint8_t> payload) {
  if (payload.size() >= kProbePongMinSize) probeSeen.fetch_add(1, std::memory_order_relaxed);
  if (payload.size() < kPingSize) return;
  const uint64_t sentAt = getU64(payload.data() + 1);
  // Wrapping difference: a stamp from the future or from nonsense gives a
  // negative or huge value, which the range check then refuses.
  const int64_t elapsed = static_cast<int64_t>(static_cast<uint64_t>(clock.unixNanos()) - sentAt);
  applyRttSample(link, static_cast<double>(elapsed) / 1e9);
}

void session::handleData(std::span<const uint8_t> payload) {
  if (payload.size() < kDataHeaderSize) return;
  if (dropEvery > 0) {
    const uint64_t count = rxDataCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % static_cast<uint64_t>(dropEvery) == 0) return;
  }
  const std::span<const uint8_t> packet = payload.subspan(kDataHeaderSize);
  if (!forUs(packet)) return;
  if (payload[0] == kClassDirect) {
    if (deliver_) deliver_(packet);
    return;
  }
  const uint64_t sequence = getU64(payload.data() + 2);
  const SteadyTime now = clock.steady();
  std::vector<recoveredPacket> rebuilt;
  if (fecDec.enabled()) rebuilt = fecDec.addDataAndRebuild(sequence, packet, now);
  reorder.add(sequence, packet, now, payload[1]);
  for (const recoveredPacket& p : rebuilt) {
    if (!forUs(p.payload)) continue;
    fecRecover.fetch_add(1, std::memory_order_relaxed);
    reorder.add(p.sequence, p.payload, now);
  }
}

bool session::forUs(std::span<const uint8_t> packet) const {
  // A packet rebuilt from parity is checked like one that arrived: parity is
  // computed over whatever the sender put in the block.
  return packet.size() >= kMinIPv4Packet && std::equal(clientBytes.begin(), clientBytes.end(), packet.begin() + 16);
}

void session::handleNotice(std::span<const uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const std::vector<std::string> lines = splitString(text, '\n');
  if (lines.size() < 2) return;
  const std::string version(trimSpace(lines[0]));
  const std::string url(trimSpace(lines[1]));
  const std::string message = lines.size() > 2 ? std::string(trimSpace(lines[2])) : std::string();
  if (version.empty()) return;
  if (onNotice) onNotice(version, url, message);
  noticeCh.close();  // only the first close fires it
}

void session::sendConfig(int mtu) {
  if (mtu < 1) return;
  const std::array<uint8_t, 3> payload{static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu),
                                       static_cast<uint8_t>(paths.size() % 16)};
  for (size_t i = 0; i < paths.size(); ++i) send(i, kMsgConfig, payload);
}

void session::close() {
  if (closed.exchange(true)) return;
  done.close();
  for (const auto& link : paths) {
    link->closeConn();
    link->started.store(false);
  }
}

}  // namespace korvane
