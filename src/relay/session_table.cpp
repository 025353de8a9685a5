/*
 * Sessions move through an array of slots under one lock: installPending fills a slot's pending
 * place, confirm promotes it to current, and remove or expire empties either place. A source
 * address leads through the address map to a slot, and lookups copy shared pointers out, so a
 * session stays alive for its reader after the lock is released. Displaced sessions are handed
 * back rather than ended here, which keeps that work outside the lock.
 */
#include "relay/session_table.h"

#include <mutex>

namespace korvane {

sessionTable::sessionTable(int minSlot, int maxSlot) : minSlot_(minSlot), maxSlot_(maxSlot) {}

uint64_t sessionTable::keyOf(const UdpAddress& a) {
  return (uint64_t{a.ip[0]} << 40) | (uint64_t{a.ip[1]} << 32) | (uint64_t{a.ip[2]} << 24) |
         (uint64_t{a.ip[3]} << 16) | a.port;
}

UdpAddress sessionTable::addressOf(uint64_t key) {
  UdpAddress a;
  a.ip = {static_cast<uint8_t>(key >> 40), static_cast<uint8_t>(key >> 32), static_cast<uint8_t>(key >> 24),
          static_cast<uint8_t>(key >> 16)};
  a.port = static_cast<uint16_t>(key);
  return a;
}

std::shared_ptr<relaySession> sessionTable::installPending(std::shared_ptr<relaySession> session,
                                                           const UdpAddress& helloFrom, SteadyTime now) {
  std::unique_lock lock(mu_);
  slotSessions& s = slots_[session->slot()];
  std::shared_ptr<relaySession> replaced = std::move(s.pending);
  // Overwrites an existing entry, even one of another slot, and restarts its age. The slot must be
  // read before `session` is moved from below.
  addresses_[keyOf(helloFrom)] = addressEntry{session->slot(), now};
  s.pending = std::move(session);
  return replaced;
}

sessionCandidates sessionTable::candidates(const UdpAddress& from) const {
  sessionCandidates out;
  std::shared_lock lock(mu_);
  auto it = addresses_.find(keyOf(from));
  if (it == addresses_.end()) return out;
  const slotSessions& s = slots_[it->second.slot];
  if (s.current) out.sessions[out.count++] = s.current;
  if (s.pending) out.sessions[out.count++] = s.pending;
  return out;
}

std::shared_ptr<relaySession> sessionTable::confirm(const std::shared_ptr<relaySession>& session,
                                                    const UdpAddress& from, SteadyTime now) {
  std::unique_lock lock(mu_);
  slotSessions& s = slots_[session->slot()];
  std::shared_ptr<relaySession> replaced;
  // Pointers are compared, not slot numbers, so a pending session that a later hello has replaced
  // cannot be promoted. A null result means either that nothing was displaced or that the session
  // is gone from its slot.
  if (s.pending == session) {
    replaced = std::move(s.current);
    s.current = std::move(s.pending);
    s.pending.reset();
  } else if (s.current != session) {
    return nullptr;  // removed meanwhile: do not map its addresses again
  }
  // An entry already pointing at this slot keeps its old time, so traffic does not renew it; only
  // a new entry or a change of slot sets `since` here.
  auto [it, inserted] = addresses_.try_emplace(keyOf(from), addressEntry{session->slot(), now});
  if (!inserted && it->second.slot != session->slot()) it->second = addressEntry{session->slot(), now};
  return replaced;
}

// Address entries are left for expire() to drop; until then candidates() may find a slot with no
// sessions and return a count of zero.
bool sessionTable::remove(const std::shared_ptr<relaySession>& session) {
  std::unique_lock lock(mu_);
  slotSessions& s = slots_[session->slot()];
  if (s.current == session) {
    s.current.reset();
    return true;
  }
  if (s.pending == session) {
    s.pending.reset();
    return true;
  }
  return false;
}

std::shared_ptr<relaySession> sessionTable::forSlot(uint8_t slot) const {
  std::shared_lock lock(mu_);
  return slots_[slot].current ? slots_[slot].current : slots_[slot].pending;
}

std::shared_ptr<relaySession> sessionTable::current(uint8_t slot) const {
  std::shared_lock lock(mu_);
  return slots_[slot].current;
}

std::shared_ptr<relaySession> sessionTable::pending(uint8_t slot) const {
  std::shared_lock lock(mu_);
  return slots_[slot].pending;
}

std::vector<std::shared_ptr<relaySession>> sessionTable::all() const {
  std::vector<std::shared_ptr<relaySession>> out;
  collect(out);
  return out;
}

void sessionTable::collect(std::vector<std::shared_ptr<relaySession>>& out) const {
  // Clearing before the lock is taken means that sessions whose last reference was in `out` are
  // destroyed without holding it.
  out.clear();
  std::shared_lock lock(mu_);
  for (const slotSessions& s : slots_) {
    if (s.current) out.push_back(s.current);
  }
  for (const slotSessions& s : slots_) {
    if (s.pending) out.push_back(s.pending);
  }
}

std::vector<std::shared_ptr<relaySession>> sessionTable::expire(relayNow now, int64_t idleNanos) {
  std::vector<std::shared_ptr<relaySession>> removed;
  std::unique_lock lock(mu_);
  for (slotSessions& s : slots_) {
    // Pending sessions are judged by age alone, whether or not they have links; one exactly
    // kPendingLife old still stays.
    if (s.pending && now.steady - s.pending->created() > kPendingLife) {
      removed.push_back(std::move(s.pending));
      s.pending.reset();
    }
    if (s.current && s.current->activeLinks() == 0) {
      const int64_t last = s.current->lastHeard();
      // A last-heard time of zero means nothing was heard yet, so the age since creation on the
      // steady clock is used instead. With idleNanos at 10 seconds, a linkless session heard 10
      // seconds ago goes and one heard 9 seconds ago stays.
      const bool idle = last != 0 ? now.unixNanos - last >= idleNanos
                                  : now.steady - s.current->created() >= std::chrono::nanoseconds(idleNanos);
      if (idle) {
        removed.push_back(std::move(s.current));
        s.current.reset();
      }
    }
  }
  // Runs after the session sweep, so links of sessions just removed no longer keep their addresses
  // in the map.
  std::erase_if(addresses_, [&](const auto& entry) {
    const slotSessions& s = slots_[entry.second.slot];
    const UdpAddress address = addressOf(entry.first);
    const bool isLink = (s.current && s.current->findLink(address) >= 0) ||
                        (s.pending && s.pending->findLink(address) >= 0);
    return !isLink && now.steady - entry.second.since > kAddressHintLife;
  });
  return removed;
}

void sessionTable::plausibleFor(uint64_t counter, std::vector<std::shared_ptr<relaySession>>& out) const {
  out.clear();
  std::shared_lock lock(mu_);
  for (const slotSessions& s : slots_) {
    if (s.current && s.current->ch().counterPlausible(counter)) out.push_back(s.current);
  }
  for (const slotSessions& s : slots_) {
    if (s.pending && s.pending->ch().counterPlausible(counter)) out.push_back(s.pending);
  }
}

size_t sessionTable::addressCount() const {
  std::shared_lock lock(mu_);
  return addresses_.size();
}

size_t sessionTable::sessionCount() const {
  std::shared_lock lock(mu_);
  size_t n = 0;
  // A slot holding both a current and a pending session counts as two.
  for (const slotSessions& s : slots_) n += (s.current ? 1 : 0) + (s.pending ? 1 : 0);
  return n;
}

}  // namespace korvane
