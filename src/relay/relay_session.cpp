#include "relay/relay_session.h"

#include <algorithm>
#include <cmath>

#include "bond/sched_choose.h"
#include "common/byte_order.h"

namespace korvane {
namespace {

// Holds a loss estimate to 0..0.5, so a run of failed sends stops at one half: 0.48 would become
// 0.9 * 0.48 + 0.1 = 0.532 and is stored as 0.5.
double clampLoss(double v) { return std::clamp(v, 0.0, 0.5); }

}  // namespace

// An invalid fecK:fecP pair starts the encoder at 0:0 and leaves decoder_ null, so packets go
// straight to the reorder buffer until a parity shard names a k.
relaySession::relaySession(uint8_t slot, std::shared_ptr<channel> ch, int fecK, int fecP, orderedSink sink,
                           relayNow now, trialBudget trials)
    : slot_(slot),
      tunnelAddress_{10, 77, 0, slot},
      ch_(std::move(ch)),
      created_(now.steady),
      sink_(std::move(sink)),
      trials_(trials.rate, trials.burst, now.steady),
      equalizer_([this](std::span<const uint8_t> packet) { queueOrdered(packet); }),
      reorder_(
          [this](std::span<const uint8_t> packet, packetOrigin origin, SteadyTime at) {
            equalizer_.offer(packet, origin.link, origin.arrived, at);
          },
          kReorderDefaultWait, kRelayReorderOptions),
      sched_(kRelayMaxLinks, now.steady),
      encoder_(fecValid(fecK, fecP) ? fecK : 0, fecValid(fecK, fecP) ? fecP : 0) {
  if (fecValid(fecK, fecP)) switchDecoder(fecK);
  // Runs inside the reorder buffer, so it only encodes and queues the ask. False means nothing was
  // queued and no numbers were counted as asked.
  reorder_.setResendAsk([this](std::span<const resendRange> ranges, uint8_t lossyLinks) {
    // Only a client that answers rate probes knows the ask.
    if (lastRateAnswer_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lock(asksMu_);
    asks_.push_back(encodeResendAsk(ranges, lossyLinks));
    // Set under asksMu_ after the push; sendResendAsks reads this flag first and skips the lock
    // while it is false.
    asksWaiting_.store(true, std::memory_order_release);
    for (const resendRange& range : ranges) counters_.resendAsked.fetch_add(range.count, std::memory_order_relaxed);
    return true;
  });
  encoderK_.store(encoder_.k());
  encoderP_.store(encoder_.p());
}

// Replaces the encoder whole, so whatever the old one had gathered of an unfinished block is
// dropped, while the sequence counters run on. The two atomics are stored one after the other, so
// a reader without sendMu_ may briefly pair a new k with the old p.
void relaySession::setEncoder(int k, int p) {
  std::lock_guard lock(sendMu_);
  encoder_ = fecEncoder(k, p);
  encoderK_.store(encoder_.k());
  encoderP_.store(encoder_.p());
}

// One pass under linksMu_ looks for the address and also remembers the first free entry and the
// active one heard from least recently. With entries 2 and 5 free and no match, entry 2 is taken;
// with none free, the oldest is overwritten. The statistics are atomics and are updated after the
// lock is released.
int relaySession::learnLink(const UdpAddress& from, size_t bytes, int64_t nowNanos, bool& added,
                            const std::array<uint8_t, 4>& localIp) {
  added = false;
  int index = -1;
  {
    std::lock_guard lock(linksMu_);
    int freeIndex = -1;
    int oldest = -1;
    for (int i = 0; i < kRelayMaxLinks; ++i) {
      const relayLink& l = links_[i];
      if (l.active && l.address == from) {
        index = i;
        links_[i].localIp = localIp;  // the client may have moved to another of our addresses
        break;
      }
      if (!l.active) {
        if (freeIndex < 0) freeIndex = i;
      } else if (oldest < 0 || l.lastSeen.load() < links_[oldest].lastSeen.load()) {
        oldest = i;
      }
    }
    if (index < 0) {
      // One of the two is set here: without a match the scan visits the whole table, and each
      // entry is either free or a candidate for oldest.
      index = freeIndex >= 0 ? freeIndex : oldest;
      relayLink& l = links_[index];
      l.active = true;
      l.address = from;
      l.localIp = localIp;
      // An RTT of 0 makes notePong take the next sample as it is instead of blending it with the
      // previous address's delay.
      l.rtt.store(0);
      l.jitter.store(0);
      l.loss.store(0);
      l.spikes.store(0);
      added = true;
    }
  }
  relayLink& l = links_[index];
  l.lastSeen.store(nowNanos);
  l.bytesDown.fetch_add(bytes, std::memory_order_relaxed);
  l.pktsDown.fetch_add(1, std::memory_order_relaxed);
  if (added) {
    // A reused entry starts afresh in the scheduler too.
    sched_.setCapacity(index, kSchedCapacityFloor);
    sched_.setMinRtt(index, 0);
    sched_.resetLink(index);
  }
  return index;
}

int relaySession::findLink(const UdpAddress& from) const {
  std::lock_guard lock(linksMu_);
  for (int i = 0; i < kRelayMaxLinks; ++i) {
    if (links_[i].active && links_[i].address == from) return i;
  }
  return -1;
}

// Copies what senders need in one hold of linksMu_. Entries that are not active keep their default
// view, so callers test enabled before using an index. A link heard from 14 s ago is alive; at
// exactly 15 s it no longer is.
linksSnapshot relaySession::snapshot(int64_t nowNanos) const {
  linksSnapshot s;
  std::lock_guard lock(linksMu_);
  for (int i = 0; i < kRelayMaxLinks; ++i) {
    const relayLink& l = links_[i];
    if (!l.active) continue;
    const int64_t last = l.lastSeen.load();
    s.views[i] = linkView{.enabled = true,
                          .alive = last != 0 && nowNanos - last < kRelayAliveNanos,
                          .rtt = l.rtt.load(),
                          .loss = l.loss.load(),
                          .bytesUp = l.bytesUp.load()};
    s.addresses[i] = l.address;
    s.localIps[i] = l.localIp;
    ++s.active;
  }
  return s;
}

// Only the active flag is cleared. Address and statistics stay in the entry until learnLink reuses
// it, and the returned addresses let the caller drop what it keeps under them.
std::vector<UdpAddress> relaySession::forgetSilentLinks(int64_t nowNanos, int64_t silentNanos) {
  std::vector<UdpAddress> gone;
  std::lock_guard lock(linksMu_);
  for (relayLink& l : links_) {
    if (l.active && nowNanos - l.lastSeen.load() >= silentNanos) {
      l.active = false;
      gone.push_back(l.address);
    }
  }
  return gone;
}

int relaySession::activeLinks() const {
  std::lock_guard lock(linksMu_);
  return static_cast<int>(std::count_if(links_.begin(), links_.end(), [](const relayLink& l) { return l.active; }));
}

// Needs no lock because it reads only atomics. Forgotten entries count too, so forgetting a link
// does not move the result back.
int64_t relaySession::lastHeard() const {
  int64_t last = 0;
  for (const relayLink& l : links_) last = std::max(last, l.lastSeen.load());
  return last;
}

// Copies the packet into a recycled buffer where there is one, so the steady state needs few
// allocations. It runs under the caller's reorder or equalizer lock and must not call the sink
// from here.
void relaySession::queueOrdered(std::span<const uint8_t> packet) {
  std::lock_guard lock(outMu_);
  std::vector<uint8_t> copy;
  if (!outSpare_.empty()) {
    copy = std::move(outSpare_.back());
    outSpare_.pop_back();
  }
  copy.assign(packet.begin(), packet.end());
  outQueue_.push_back(std::move(copy));
}

// One thread at a time delivers, which keeps the order across threads. The queue is checked again
// after each batch, and draining_ is cleared under the same lock that saw it empty, so packets
// left by a thread that returned early are still handed over.
void relaySession::drainOrdered() {
  constexpr size_t kSpareBuffers = 256;
  std::vector<std::vector<uint8_t>> batch;
  std::unique_lock lock(outMu_);
  if (draining_) return;  // that thread hands these over too
  draining_ = true;
  while (!outQueue_.empty()) {
    // The queue receives the empty vector in exchange, so other threads can go on queueing while
    // the sink runs unlocked.
    batch.swap(outQueue_);
    lock.unlock();
    for (const std::vector<uint8_t>& packet : batch) {
      if (sink_) sink_(*this, packet);
    }
    lock.lock();
    // Up to 256 buffers go back for reuse; the rest are freed when the batch is cleared, which
    // bounds the memory kept after a burst.
    for (std::vector<uint8_t>& buffer : batch) {
      if (outSpare_.size() < kSpareBuffers) outSpare_.push_back(std::move(buffer));
    }
    batch.clear();
  }
  draining_ = false;
}

// If the client said 3 links and 3 are active, the answer is false until one has been quiet for 3
// s. A told count of 0 means unknown, and the table size is the limit.
bool relaySession::canTakeLink(int64_t nowNanos) const {
  if (ended()) return false;
  const int told = clientLinks();
  const int places = told > 0 ? std::min(told, kRelayMaxLinks) : kRelayMaxLinks;
  std::lock_guard lock(linksMu_);
  int active = 0;
  for (const relayLink& l : links_) {
    if (!l.active) continue;
    ++active;
    if (nowNanos - l.lastSeen.load() >= kLinkQuietNanos) return true;
  }
  return active < places;
}

bool relaySession::takeTrial(SteadyTime now) {
  std::lock_guard lock(trialMu_);
  return trials_.take(now);
}

// The send time sits after the index byte, as pingLinks wrote it. Both times become doubles before
// the subtraction, so a time in the future gives a negative sample, which is rejected, rather than
// a wrapped one. Samples of 5 s or more are ignored as well.
void relaySession::notePong(int index, std::span<const uint8_t> payload, int64_t nowNanos) {
  if (index < 0 || index >= kRelayMaxLinks || payload.size() < kPingSize) return;
  relayLink& l = links_[index];
  const uint64_t sent = getU64(payload.data() + 1);
  const double sample = (static_cast<double>(nowNanos) - static_cast<double>(sent)) / 1e9;
  if (!(sample > 0 && sample < 5)) return;
  const double rtt = l.rtt.load();
  if (rtt == 0) {
    l.rtt.store(sample);
    l.spikes.store(0);
  } else {
    // Measured against the RTT before this sample is blended in. With an RTT of 40 ms, jitter of 2
    // ms and a sample of 50 ms, it becomes 0.7 * 2 + 0.3 * 10 = 4.4 ms.
    l.jitter.store(0.7 * l.jitter.load() + 0.3 * std::fabs(sample - rtt));
    double w = 0.12;
    int spikes = 0;
    // A lower sample pulls the RTT down quickly, a slightly higher one raises it slowly, and a
    // spike barely counts until the third in a row. From 40 ms, three samples of 100 ms give 43,
    // 45.85 and then about 56.7 ms. A sample that is no spike resets the run.
    if (sample < rtt) {
      w = 0.35;
    } else if (sample - rtt > 0.015 && sample > 1.75 * rtt) {
      spikes = l.spikes.load() + 1;
      w = spikes < 3 ? 0.05 : 0.2;
    }
    l.rtt.store(w * sample + (1 - w) * rtt);
    l.spikes.store(spikes);
  }
  l.loss.store(clampLoss(0.9 * l.loss.load()));
}

// The packet itself enters the reorder buffer before those it helped to rebuild. Rebuilt packets
// are added without a link, since they arrived on none.
void relaySession::addOrdered(uint64_t sequence, std::span<const uint8_t> packet, SteadyTime now, int link) {
  std::vector<recoveredPacket> rebuilt;
  if (fecDecoder* dec = decoder_.load(std::memory_order_acquire))
    rebuilt = dec->addDataAndRebuild(sequence, packet, now);
  reorder_.add(sequence, packet, now, link);
  for (const recoveredPacket& p : rebuilt) {
    counters_.fecRecovered.fetch_add(1, std::memory_order_relaxed);
    reorder_.add(p.sequence, p.payload, now);
  }
  // The count reaches kNoParityAfter in just one thread, and the exchange leaves the encoder alone
  // if addParity learnt a setting meanwhile. Parity that arrives later still turns the encoder on
  // again.
  if (!fecLearnt_.load(std::memory_order_relaxed) &&
      orderedBeforeParity_.fetch_add(1, std::memory_order_relaxed) + 1 == kNoParityAfter &&
      !fecLearnt_.exchange(true)) {
    setEncoder(0, 0);  // the client protects nothing, and would refuse our parity
  }
}

// Byte 0 must be 0, byte 1 is the client's k and byte 10 the shard's index. The header is checked
// before k may switch the decoder, and only an accepted shard may change the encoder.
bool relaySession::addParity(std::span<const uint8_t> payload, SteadyTime now) {
  if (payload.size() < kFecHeaderLen || payload[0] != 0 || !fecValid(payload[1], kFecMaxP)) return false;
  fecDecoder* dec = decoder_.load(std::memory_order_acquire);
  if (dec == nullptr || dec->k() != payload[1]) dec = switchDecoder(payload[1]);
  parityResult result = dec->addParity(payload, now);
  for (const recoveredPacket& p : result.packets) {
    counters_.fecRecovered.fetch_add(1, std::memory_order_relaxed);
    reorder_.add(p.sequence, p.payload, now);
  }
  if (result.accepted) {
    // The client's setting: its k, and p = 2 once its second shard shows.
    const int k = payload[1];
    // Index 0 gives p = 1 and index 1 gives p = 2. A later shard with index 0 does not lower p
    // again, because the encoder is replaced only for another k or a larger p.
    const int p = payload[10] + 1;
    fecLearnt_.store(true);
    if (encoderK_.load() != k || encoderP_.load() < p) {
      // The larger p is kept only under the same k: an encoder at 8:2 that meets a shard of k = 4
      // with index 0 becomes 4:1.
      setEncoder(k, encoderK_.load() == k ? std::max(p, encoderP_.load()) : p);
    }
  }
  return result.accepted;
}

// Going from k = 8 to 4 and back finds the first decoder again instead of building a third.
// Growing the vector moves only the owning pointers, so a raw pointer read from decoder_ stays
// valid. The reorder buffer is told the new k as well.
fecDecoder* relaySession::switchDecoder(int k) {
  std::lock_guard lock(decoderMu_);
  fecDecoder* chosen = nullptr;
  for (const auto& d : decoders_) {
    if (d->k() == k) chosen = d.get();
  }
  if (chosen == nullptr) {
    // p = 2, so a second parity shard is used whenever the client sends one.
    decoders_.push_back(std::make_unique<fecDecoder>(k, kFecMaxP));
    chosen = decoders_.back().get();
  }
  decoder_.store(chosen, std::memory_order_release);
  reorder_.setEvidenceBlock(k);
  return chosen;
}

int relaySession::decoderK() const {
  fecDecoder* dec = decoder_.load(std::memory_order_acquire);
  return dec != nullptr ? dec->k() : 0;
}

// Jitter is taken over all enabled links, RTTs only from live ones with a sample. With no such RTT
// the waits stay as they were, since there is no spread to derive them from.
void relaySession::tuneReorderWait(int64_t nowNanos) {
  linksSnapshot s = snapshot(nowNanos);
  double jitter = 0;
  linkRtts rtts;
  for (int i = 0; i < kRelayMaxLinks; ++i) {
    if (!s.views[i].enabled) continue;
    jitter = std::max(jitter, links_[i].jitter.load());
    const double rtt = s.views[i].rtt;
    if (!s.views[i].alive || rtt <= 0) continue;
    rtts.add(rtt);
  }
  if (rtts.empty()) return;
  const double wait = reorderMaxWaitFor(rtts, jitter);
  reorder_.setMaxWait(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(wait)));
  reorder_.setResendWait(std::chrono::duration_cast<SteadyClock::duration>(
      std::chrono::duration<double>(resendWaitFor(rtts.lowest(), rtts.second(), jitter))));
}

// Bit i of the mask stands for link i: links 0 and 2 alive give 5. The bound of 32 keeps the shift
// within the mask's width.
void relaySession::observe(SteadyTime now, int64_t nowNanos) {
  linksSnapshot s = snapshot(nowNanos);
  sched_.observe(s.views, now);
  uint32_t live = 0;
  for (int i = 0; i < kRelayMaxLinks && i < 32; ++i) {
    if (s.views[i].enabled && s.views[i].alive) live |= uint32_t{1} << i;
  }
  equalizer_.setLiveLinks(live);
}

// Expects a datagram that is already sealed. True means the socket took it, not that it arrived.
bool relaySession::transmit(int index, const UdpAddress& to, const std::array<uint8_t, 4>& localIp,
                            std::span<const uint8_t> sealed, DatagramSocket& socket) {
  const bool sent = socket.sendFrom(sealed, to, localIp).has_value();
  countSend(index, sent, sealed.size(), 1);
  return sent;
}

// A failure moves the loss estimate a tenth of the way towards 1: from 0 to 0.1, then 0.19. A
// failed batch of 10 does this once but adds 10 to txFailed. An index of -1 touches only the
// session's counters.
void relaySession::countSend(int index, bool sent, size_t bytes, size_t datagrams) {
  if (index >= 0) {
    relayLink& l = links_[index];
    if (sent) {
      l.bytesUp.fetch_add(bytes, std::memory_order_relaxed);
      l.pktsUp.fetch_add(datagrams, std::memory_order_relaxed);
    } else {
      l.loss.store(clampLoss(0.9 * l.loss.load() + 0.1));
    }
  }
  if (!sent) counters_.txFailed.fetch_add(datagrams, std::memory_order_relaxed);
}

// The destination comes from the caller's snapshot, not from the time the batch was filled. The
// batch is emptied even when the send fails, so its datagrams are not tried again here.
void relaySession::flushBatchLocked(int index, const linksSnapshot& s, DatagramSocket& socket) {
  sendBatch& batch = batches_[static_cast<size_t>(index)];
  if (batch.empty()) return;
  const bool sent =
      socket.sendSegmentsFrom(batch.bytes(), batch.segmentSize(), s.addresses[index], s.localIps[index]).has_value();
  countSend(index, sent, batch.bytes().size(), batch.count());
  if (sent) counters_.txData.fetch_add(batch.count(), std::memory_order_relaxed);
  batch.clear();
}

// The datagram is copied because the caller's frame may be reused as soon as sendPacket returns.
// The flush comes first so that the append has room.
void relaySession::batchLocked(int index, std::span<const uint8_t> sealed, const linksSnapshot& s,
                               DatagramSocket& socket) {
  sendBatch& batch = batches_[static_cast<size_t>(index)];
  if (!batch.fits(sealed.size())) flushBatchLocked(index, s, socket);
  const std::span<uint8_t> room = batch.append(sealed.size());
  std::copy(sealed.begin(), sealed.end(), room.begin());
  batched_ = true;
}

bool relaySession::sendPacket(packetFrame& frame, DatagramSocket& socket, relayNow now, bool more) {
  const linksSnapshot s = snapshot(now.unixNanos);
  // The last packet of a run sends the batches, whatever becomes of it.
  struct flushAtEnd {
    // Declared before the early returns below, so the batches leave on those paths too. It runs
    // after the parity loop, so parity can leave ahead of data that is still batched.
    relaySession& session;
    const linksSnapshot& links;
    DatagramSocket& socket;
    bool more;
    ~flushAtEnd() {
      if (more) return;
      std::lock_guard lock(session.batchMu_);
      if (!session.batched_) return;
      for (int i = 0; i < kRelayMaxLinks; ++i) session.flushBatchLocked(i, links, socket);
      session.batched_ = false;
      // Only now are the batched numbers on their way: a rate probe that said
      // so earlier could overtake them and make the client give them up. Nor
      // may it count a lower number another task took and has not batched.
      if (session.orderedBusy_.load(std::memory_order_acquire) == 0) {
        session.noteOrderedSent(session.batchedSentBelow_);
      }
    }
  } flush{*this, s, socket, more};

  const std::span<uint8_t> packet = frame.packet();
  // 20 bytes is the shortest IPv4 header; less cannot be classified.
  if (packet.size() < 20) return false;
  if (s.active == 0) return false;
  schedContext ctx{.links = s.views, .sched = sched_, .flows = flows_, .flowMu = flowMu_, .now = now.steady};
  const pathChoice choice = choosePath(packet, schedStrategy::automatic, ctx);
  if (choice.link < 0) return false;

  uint64_t sequence = 0;
  std::vector<std::vector<uint8_t>> parity;
  {
    // Number, busy count and encoder push share one lock, so the encoder sees ordered packets in
    // sequence and an ordered number is counted as busy before another task can take the next one.
    std::lock_guard lock(sendMu_);
    sequence = seq_[choice.trafficClass == 0 ? 0 : 1]++;
    if (choice.trafficClass == 0) orderedBusy_.fetch_add(1, std::memory_order_relaxed);
    // The encoder copies the packet, so it must see it before sealing
    // encrypts it where it stands.
    if (choice.trafficClass == 0 && encoder_.k() > 0) parity = encoder_.push(sequence, packet);
  }

  // Kept before sealing encrypts the packet where it stands.
  if (choice.trafficClass == 0 && lastRateAnswer_.load(std::memory_order_relaxed) != 0) {
    resends_.keep(sequence, choice.link, packet);
  }
  // The headroom in front of the packet holds the seal header and then the data header, so both
  // are added without moving the packet.
  putDataHeader(frame.buffer.data() + kSealHeaderSize, choice.trafficClass, choice.link, sequence);
  const std::span<uint8_t> datagram = frame.buffer.first(kFrameHeadroom + packet.size() + kFrameTailroom);
  ch_->sealInPlace(kMsgData, datagram);
  bool ok = true;
  {
    std::unique_lock lock(batchMu_);
    // Even the last packet of a run joins a batch that is already open, which keeps it behind the
    // packets before it; the flush at the end then sends them together.
    if (more || batched_) {
      // Counted when the batch leaves.
      batchLocked(choice.link, datagram, s, socket);
      if (choice.trafficClass == 0) {
        // Tasks may reach batchMu_ in another order than they took their numbers, hence the
        // maximum.
        batchedSentBelow_ = std::max(batchedSentBelow_, sequence + 1);
        orderedBusy_.fetch_sub(1, std::memory_order_release);
      }
    } else {
      lock.unlock();
      ok = transmit(choice.link, s.addresses[choice.link], s.localIps[choice.link], datagram, socket);
      if (ok) counters_.txData.fetch_add(1, std::memory_order_relaxed);
      // Only the last holder raises the mark. If one task has 10 and another 11 and 11 leaves
      // first, the count drops from 2 to 1 and nothing is noted; when 10 leaves, the mark becomes
      // 11. It lags by one until a later send lifts it.
      if (choice.trafficClass == 0 && orderedBusy_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        noteOrderedSent(sequence + 1);
      }
    }
  }

  for (const std::vector<uint8_t>& shard : parity) {
    // Parity avoids the link of the packet that completed the block, so one bad link is less
    // likely to take both. With no other link it shares that one.
    int to = pickPathExcept(s.views, sched_, choice.link, now.steady);
    if (to < 0) to = choice.link;
    thread_local std::vector<uint8_t> sealed;
    sealed.resize(shard.size() + kSealOverhead);
    ch_->sealTo(kMsgParity, shard, sealed);
    if (transmit(to, s.addresses[to], s.localIps[to], sealed, socket)) {
      counters_.txParity.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return ok;
}

// Address and activity are read under linksMu_, but sealing and sending happen after it is
// released. Sealing overwrites the buffer, so the caller cannot send the same content from it
// again.
bool relaySession::sendOnLink(int index, uint8_t type, std::span<uint8_t> datagram, DatagramSocket& socket) {
  if (index < 0 || index >= kRelayMaxLinks || datagram.size() < kMinOpenSize) return false;
  UdpAddress to;
  std::array<uint8_t, 4> localIp{};
  {
    std::lock_guard lock(linksMu_);
    if (!links_[index].active) return false;
    to = links_[index].address;
    localIp = links_[index].localIp;
  }
  ch_->sealInPlace(type, datagram);
  return transmit(index, to, localIp, datagram, socket);
}

bool relaySession::sendTo(const UdpAddress& to, uint8_t type, std::span<uint8_t> datagram, DatagramSocket& socket,
                          const std::array<uint8_t, 4>& localIp) {
  if (datagram.size() < kMinOpenSize) return false;
  ch_->sealInPlace(type, datagram);
  return transmit(findLink(to), to, localIp, datagram, socket);
}

// Each link gets a buffer of its own because sealing encrypts in place. The time is written at
// offset 1, where notePong reads it back from the echo.
void relaySession::pingLinks(DatagramSocket& socket, int64_t nowNanos) {
  const linksSnapshot s = snapshot(nowNanos);
  for (int i = 0; i < kRelayMaxLinks; ++i) {
    if (!s.views[i].enabled) continue;
    std::array<uint8_t, kPingSize + kSealOverhead> datagram{};
    datagram[kSealHeaderSize] = static_cast<uint8_t>(i);
    putU64(datagram.data() + kSealHeaderSize + 1, static_cast<uint64_t>(nowNanos));
    ch_->sealInPlace(kMsgPing, datagram);
    transmit(i, s.addresses[i], s.localIps[i], datagram, socket);
    relayLink& l = links_[i];
    if (l.rtt.load() > 0) l.loss.store(clampLoss(0.97 * l.loss.load()));
  }
}

void relaySession::probeLinks(DatagramSocket& socket, relayNow now) {
  const SteadyTime lastAnswer = SteadyTime{} + std::chrono::nanoseconds(lastRateAnswer_.load(std::memory_order_relaxed));
  const bool answered = lastAnswer != SteadyTime{};
  // Between probes, the maps of the links that carried enough (a client that
  // answers probes knows them).
  bool probes = true;
  if (!rateProbeDue(probeTimer_, counters_.txData.load(std::memory_order_relaxed), now.steady, lastAnswer)) {
    if (!answered || !linkMapDue(probeTimer_, now.steady)) return;
    probes = false;
  }
  const linksSnapshot s = snapshot(now.unixNanos);
  for (int i = 0; i < kRelayMaxLinks; ++i) {
    if (!s.views[i].enabled) continue;
    const uint64_t sentBelow = orderedSentBelow_.load(std::memory_order_acquire);
    const uint64_t sentBytes = links_[i].bytesUp.load(std::memory_order_relaxed);
    std::vector<uint8_t> payload;
    if (!answered) {
      const auto plain = encodeRateProbe(sched_.probeSent(i, now.steady, sentBytes, sentBelow));
      payload.assign(plain.begin(), plain.end());
    } else {
      // The numbers put on this link since its last probe or map (the newest
      // kLinkMapMax of them), so the client can tell a loss there at once.
      thread_local linkMap map;
      resends_.mapLink(i, mappedBelow_[i], sentBelow, map);
      if (!probes && map.carried() < kLinkMapMinCarried) continue;
      mappedBelow_[i] = sentBelow;
      // Only a probe goes to the arrival model: it is the one answered.
      const rateProbe probe = probes ? sched_.probeSent(i, now.steady, sentBytes, sentBelow)
                                     : probeFields(i, now.steady, sentBytes, sentBelow);
      payload = encodeRateProbe(probe, map);
    }
    thread_local std::vector<uint8_t> datagram;
    datagram.assign(payload.size() + kSealOverhead, 0);
    std::copy(payload.begin(), payload.end(), datagram.begin() + kSealHeaderSize);
    ch_->sealInPlace(probes ? kMsgRateProbe : kMsgLinkMap, datagram);
    transmit(i, s.addresses[i], s.localIps[i], datagram, socket);
  }
}

void relaySession::notePeerMap(int index, const rateProbe& probe, std::span<const uint8_t> payload,
                               SteadyTime now) {
  equalizer_.noteProbe(probe.index, index, probe.sentAt, now);
  reorder_.linkPassed(probe.index, probe.sentBelow, now);
  if (const auto map = decodeLinkMap(payload)) {
    reorder_.linkSent(probe.index, *map, equalizer_.queueOf(probe.index), now);
  }
}

void relaySession::noteLinkMap(int index, std::span<const uint8_t> payload, relayNow now) {
  if (index < 0 || index >= kRelayMaxLinks) return;
  if (const auto probe = decodeRateProbe(payload)) notePeerMap(index, *probe, payload, now.steady);
}

void relaySession::answerRateProbe(int index, std::span<const uint8_t> payload, DatagramSocket& socket,
                                   relayNow now) {
  if (index < 0 || index >= kRelayMaxLinks) return;
  auto probe = decodeRateProbe(payload);
  if (!probe) return;
  notePeerMap(index, *probe, payload, now.steady);
  const auto echo =
      encodeRateEcho(rateEcho{.probe = *probe,
                              .receivedBytes = links_[index].bytesDown.load(std::memory_order_relaxed),
                              .receivedAt = steadyNanos(now.steady)});
  std::array<uint8_t, kRateEchoSize + kSealOverhead> datagram{};
  std::copy(echo.begin(), echo.end(), datagram.begin() + kSealHeaderSize);
  sendOnLink(index, kMsgRateEcho, datagram, socket);
}

// The first answer also switches on the resend asks, the kept copies in sendPacket and the maps in
// probeLinks, all of which test lastRateAnswer_ for 0.
void relaySession::noteRateAnswer(int index, std::span<const uint8_t> payload, relayNow now) {
  if (auto echo = decodeRateEcho(payload)) {
    lastRateAnswer_.store(steadyNanos(now.steady), std::memory_order_relaxed);
    sched_.noteAnswer(index, *echo, now.steady);
  }
}

void relaySession::noteOrderedSent(uint64_t below) {
  // Several plane tasks send: the mark only rises.
  uint64_t seen = orderedSentBelow_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen. If one task raises the mark from 50 to 60 while another brings
  // 55, the second reads 60 and stops.
  while (below > seen && !orderedSentBelow_.compare_exchange_weak(seen, below, std::memory_order_release)) {
  }
}

// The asks are swapped out and the flag cleared in one hold of asksMu_, so an ask queued
// afterwards sets the flag again and goes with the next call.
void relaySession::sendResendAsks(DatagramSocket& socket, relayNow now) {
  if (!asksWaiting_.load(std::memory_order_acquire)) return;
  std::vector<std::vector<uint8_t>> asks;
  {
    std::lock_guard lock(asksMu_);
    asks.swap(asks_);
    asksWaiting_.store(false, std::memory_order_relaxed);
  }
  const linksSnapshot s = snapshot(now.unixNanos);
  // Up to two links are named, and each ask goes on both, so losing one copy does not lose the
  // ask; a negative entry is unused.
  const std::array<int, 2> links = askLinks(s.views);
  for (const std::vector<uint8_t>& ask : asks) {
    for (int link : links) {
      if (link < 0) continue;
      thread_local std::vector<uint8_t> datagram;
      datagram.assign(ask.size() + kSealOverhead, 0);
      std::copy(ask.begin(), ask.end(), datagram.begin() + kSealHeaderSize);
      ch_->sealInPlace(kMsgResendAsk, datagram);
      transmit(link, s.addresses[link], s.localIps[link], datagram, socket);
    }
  }
}

// The lossy links the client reports reach the scheduler before links are picked for the resends,
// so the choice can heed them. Each packet keeps its original sequence number, which lets it fill
// the client's hole, but gets a header with its new link and is sealed afresh from the plain copy.
void relaySession::answerResendAsk(std::span<const uint8_t> payload, DatagramSocket& socket, relayNow now) {
  const auto ranges = decodeResendAsk(payload);
  if (!ranges) return;
  noteLossyLinks(sched_, resendAskLossyLinks(payload), now.steady);
  const linksSnapshot s = snapshot(now.unixNanos);
  resendAsked(*ranges, resends_, sched_, s.views, now.steady,
              [&](uint64_t sequence, int link, std::span<const uint8_t> packet) {
                thread_local std::vector<uint8_t> datagram;
                datagram.assign(kDataHeaderSize + packet.size() + kSealOverhead, 0);
                putDataHeader(datagram.data() + kSealHeaderSize, 0, link, sequence);
                std::copy(packet.begin(), packet.end(), datagram.begin() + kSealHeaderSize + kDataHeaderSize);
                ch_->sealInPlace(kMsgData, datagram);
                if (transmit(link, s.addresses[link], s.localIps[link], datagram, socket)) {
                  counters_.txResent.fetch_add(1, std::memory_order_relaxed);
                }
              });
}

}  // namespace korvane
