// sessionTable: the relay's sessions, one per client slot, and which source
// addresses belong to which slot.
//
// Slot replacement: a new handshake for a slot installs its session as
// *pending*. The slot's *current* session keeps serving until the pending one
// receives its first authenticated datagram (confirm); only then does the new
// session become current and the old one is handed back to be ended. A later
// hello for the same slot replaces a pending session that never confirmed.
//
// Addresses: the table maps source addresses to slots so that a datagram from
// a known address is opened only with that slot's sessions (current first,
// then pending). An address enters the map with the hello it sent and with
// every authenticated datagram from it; an entry is dropped by expire() once
// neither session of its slot has it as a link and it is older than
// kAddressHintLife.
//
// Thread-safety: one reader-writer lock guards everything. Lookups on the
// packet path take it shared; installing, confirming, removing and expiring
// take it exclusive. It is taken alone: nothing else is locked while it is held
// except the sessions' own link lock (findLink, in expire), which never waits
// for it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "relay/relay_session.h"

namespace korvane {

inline constexpr auto kAddressHintLife = std::chrono::seconds(30);
// A pending session that receives nothing authenticated within this time goes.
inline constexpr auto kPendingLife = std::chrono::seconds(30);

// Sessions that a datagram may belong to.
struct sessionCandidates {
  std::array<std::shared_ptr<relaySession>, 2> sessions;
  int count = 0;
};

class sessionTable {
 public:
  sessionTable(int minSlot, int maxSlot);

  bool slotAllowed(int slot) const { return slot >= minSlot_ && slot <= maxSlot_; }

  // Installs `session` as the pending session of its slot and maps `helloFrom`
  // to the slot. Returns the pending session it replaced (to be ended), if any.
  std::shared_ptr<relaySession> installPending(std::shared_ptr<relaySession> session, const UdpAddress& helloFrom,
                                               SteadyTime now);

  // The sessions of the slot that `from` belongs to, current first.
  sessionCandidates candidates(const UdpAddress& from) const;

  // After an authenticated datagram of `session` from `from`: maps the address
  // to its slot and, if the session was pending, makes it current. Returns the
  // session it replaced (to be ended), if any.
  std::shared_ptr<relaySession> confirm(const std::shared_ptr<relaySession>& session, const UdpAddress& from,
                                        SteadyTime now);

  // Removes `session` from its slot (as current or pending); false if it was
  // not there.
  bool remove(const std::shared_ptr<relaySession>& session);

  // The slot's current session, else its pending one, else nullptr.
  std::shared_ptr<relaySession> forSlot(uint8_t slot) const;
  std::shared_ptr<relaySession> current(uint8_t slot) const;
  std::shared_ptr<relaySession> pending(uint8_t slot) const;

  // Every session, current ones first.
  std::vector<std::shared_ptr<relaySession>> all() const;
  // The same into `out` (cleared first), whose capacity the caller keeps, so a
  // periodic caller allocates nothing once it has grown.
  void collect(std::vector<std::shared_ptr<relaySession>>& out) const;
  // The sessions whose channel could accept a packet with this counter
  // (channel::counterPlausible), current ones first, into `out` (cleared
  // first). For junk, whose counter no session could accept, it copies no
  // session and, once `out` has grown, allocates nothing.
  void plausibleFor(uint64_t counter, std::vector<std::shared_ptr<relaySession>>& out) const;

  // Removes pending sessions older than kPendingLife and sessions without any
  // link left whose last datagram (or creation) is older than idleNanos, and
  // drops stale address entries. Returns the removed sessions (to be ended).
  std::vector<std::shared_ptr<relaySession>> expire(relayNow now, int64_t idleNanos = kLinkForgetNanos);

  size_t addressCount() const;
  size_t sessionCount() const;

 private:
  struct slotSessions {
    std::shared_ptr<relaySession> current;
    std::shared_ptr<relaySession> pending;
  };
  struct addressEntry {
    uint8_t slot = 0;
    SteadyTime since{};
  };
  static uint64_t keyOf(const UdpAddress& address);
  static UdpAddress addressOf(uint64_t key);

  const int minSlot_;
  const int maxSlot_;
  mutable std::shared_mutex mu_;
  std::array<slotSessions, 256> slots_;                  // guarded by mu_
  std::unordered_map<uint64_t, addressEntry> addresses_;  // guarded by mu_
};

}  // namespace korvane
