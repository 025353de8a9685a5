// LinkPair: two in-memory DatagramSockets wired to each other, standing in for
// a link between client and server. Each direction can lose, reorder,
// duplicate and corrupt datagrams, decided by its own seeded generator, so a
// run is repeatable for a given order of sends.
//
//   LinkPair link(seed);
//   link.impair(LinkPair::kAtoB, {.loss = 0.1, .reorder = 0.05});
//   pathState.setConn(link.a);      // the client side
//   serve(link.b);                  // the server side
//
// Behaviour of an endpoint, as a real UDP socket behaves:
// - send never blocks; what the impairment keeps is queued at the peer. Sending
//   to a closed peer silently drops. Sending on a closed endpoint fails with
//   socketClosedError().
// - receive returns the oldest queued datagram (truncated to the buffer) and the
//   peer's address, waits until `deadline` (then socketTimeoutError()), and
//   close() wakes every blocked receiver with socketClosedError().
// - reordering holds a datagram back until the next one in that direction has
//   been queued, or for at most `reorderHold`, whichever comes first.
// Thread-safe: any number of senders and receivers and close() at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/datagram_socket.h"

namespace korvane::testing {

struct LinkImpairment {
  double loss = 0;       // chance a datagram is dropped
  double duplicate = 0;  // chance a datagram is delivered twice
  double reorder = 0;    // chance a datagram is held back behind the next one
  double corrupt = 0;    // chance one random bit of a datagram is flipped
  std::chrono::milliseconds reorderHold{20};
};

// What happened to the datagrams of one direction.
struct LinkCounters {
  uint64_t sent = 0;  // accepted by send()
  uint64_t lost = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t corrupted = 0;
  uint64_t received = 0;  // handed out by receive()
};

class LinkPair;

class MemorySocket final : public DatagramSocket {
 public:
  Result<size_t> send(std::span<const uint8_t> data, const UdpAddress* to) override;
  Result<size_t> receive(std::span<uint8_t> buffer, UdpAddress* from, SteadyTime deadline) override;
  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool isClosed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }
  UdpAddress localAddress() const override { return address_; }

  // The `to` of the last send (nullopt for a send without one).
  std::optional<UdpAddress> lastSendTo() const {
    std::lock_guard lock(mu_);
    return lastSendTo_;
  }
  // Makes every later send fail with `error` (nullopt: sends work again).
  void failSends(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    sendError_ = std::move(error);
  }
  // Counters of the direction that ends at this endpoint.
  LinkCounters inbound() const {
    std::lock_guard lock(mu_);
    return counters_;
  }
  // Receivers blocked waiting for a datagram now: a test closes the socket
  // once a reader really waits, so the wake-up path runs.
  int blockedReceivers() const {
    std::lock_guard lock(mu_);
    return blockedReceivers_;
  }
  // Datagrams waiting to be received (held-back ones included).
  size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size() + (held_ ? 1 : 0);
  }

 private:
  friend class LinkPair;
  struct Datagram {
    std::vector<uint8_t> bytes;
    UdpAddress from;
  };

  explicit MemorySocket(UdpAddress address, uint64_t seed) : address_(address), rng_(seed) {}

  // Called by the peer's send: applies this direction's impairment and queues.
  void deliver(std::span<const uint8_t> data, UdpAddress from);
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  void releaseHeldLocked() {
    queue_.push_back(std::move(*held_));
    held_.reset();
  }

  const UdpAddress address_;
  MemorySocket* peer_ = nullptr;  // set once by LinkPair, then read-only; kept alive by it

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<Datagram> queue_;
  std::optional<Datagram> held_;
  SteadyTime heldAt_{};
  LinkImpairment impairment_;
  std::mt19937_64 rng_;
  LinkCounters counters_;
  std::optional<UdpAddress> lastSendTo_;
  std::optional<Error> sendError_;
  int blockedReceivers_ = 0;
};

class LinkPair {
 public:
  enum Direction { kAtoB, kBtoA };

  explicit LinkPair(uint64_t seed = 1,
                    UdpAddress addressA = {{10, 0, 0, 1}, 40000},
                    UdpAddress addressB = {{10, 0, 0, 2}, 47823})
      : a(new MemorySocket(addressA, seed * 2 + 1)), b(new MemorySocket(addressB, seed * 2 + 2)) {
    a->peer_ = b.get();
    b->peer_ = a.get();
    // Each endpoint keeps the other alive through a shared anchor, so that a
    // test may drop the LinkPair and keep just the sockets.
    auto anchor = std::make_shared<std::pair<std::shared_ptr<MemorySocket>, std::shared_ptr<MemorySocket>>>(a, b);
    a = std::shared_ptr<MemorySocket>(anchor, a.get());
    b = std::shared_ptr<MemorySocket>(anchor, b.get());
  }

  void impair(Direction direction, LinkImpairment impairment) {
    MemorySocket& receiver = direction == kAtoB ? *b : *a;
    std::lock_guard lock(receiver.mu_);
    receiver.impairment_ = impairment;
  }

  std::shared_ptr<MemorySocket> a;
  std::shared_ptr<MemorySocket> b;
};

inline Result<size_t> MemorySocket::send(std::span<const uint8_t> data, const UdpAddress* to) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(socketClosedError());
    if (sendError_) return fail(*sendError_);
    lastSendTo_ = to ? std::optional<UdpAddress>(*to) : std::nullopt;
  }
  peer_->deliver(data, address_);
  return data.size();
}

inline void MemorySocket::deliver(std::span<const uint8_t> data, UdpAddress from) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    ++counters_.sent;
    if (chance(impairment_.loss)) {
      ++counters_.lost;
      return;
    }
    Datagram datagram{{data.begin(), data.end()}, from};
    if (!datagram.bytes.empty() && chance(impairment_.corrupt)) {
      size_t bit = std::uniform_int_distribution<size_t>(0, datagram.bytes.size() * 8 - 1)(rng_);
      datagram.bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ++counters_.corrupted;
    }
    const bool duplicate = chance(impairment_.duplicate);
    if (duplicate) ++counters_.duplicated;
    if (held_) {
      // The held-back datagram goes behind this one.
      queue_.push_back(datagram);
      if (duplicate) queue_.push_back(datagram);
      releaseHeldLocked();
    } else if (chance(impairment_.reorder)) {
      ++counters_.reordered;
      if (duplicate) queue_.push_back(datagram);
      held_ = std::move(datagram);
      heldAt_ = SteadyClock::now();
    } else {
      queue_.push_back(datagram);
      if (duplicate) queue_.push_back(std::move(datagram));
    }
  }
  cv_.notify_all();
}

inline Result<size_t> MemorySocket::receive(std::span<uint8_t> buffer, UdpAddress* from,
                                            SteadyTime deadline) {
  std::unique_lock lock(mu_);
  while (true) {
    if (closed_) return fail(socketClosedError());
    const SteadyTime now = SteadyClock::now();
    if (held_ && now >= heldAt_ + impairment_.reorderHold) releaseHeldLocked();
    if (!queue_.empty()) {
      Datagram datagram = std::move(queue_.front());
      queue_.pop_front();
      ++counters_.received;
      size_t n = std::min(buffer.size(), datagram.bytes.size());
      std::copy_n(datagram.bytes.begin(), n, buffer.begin());
      if (from) *from = datagram.from;
      return n;
    }
    if (now >= deadline) return fail(socketTimeoutError());
    SteadyTime wake = deadline;
    if (held_) wake = std::min(wake, heldAt_ + impairment_.reorderHold);
    ++blockedReceivers_;
    if (wake == SteadyTime::max()) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, wake);
    }
    --blockedReceivers_;
  }
}

}  // namespace korvane::testing
