// The relay's counters as a Prometheus text exposition (version 0.0.4), for
// the -metrics endpoint.
//
// collectRelayMetrics reads the counters the relay keeps anyway (server-wide
// atomics, and per session its link, FEC and reorder counters); it takes the
// session table's lock briefly and nothing else. renderRelayMetrics is pure.
// Neither ever sees the PSK or any key: only counts, slot numbers and states.
//
// Per-slot series carry the labels slot="<n>" and state="current" or
// "pending" (during a takeover a slot has both). A session's counters start
// at zero with its handshake; a scraper sees that as a counter reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

class relayServer;

struct relaySlotMetrics {
  int slot = 0;
  bool current = true;
  int links = 0;
  uint64_t bytesIn = 0;  // authenticated datagrams from the client, sealed size
  uint64_t bytesOut = 0;
  uint64_t datagramsIn = 0;
  uint64_t datagramsOut = 0;
  uint64_t dataIn = 0;
  uint64_t parityIn = 0;
  uint64_t fecRecovered = 0;
  uint64_t droppedIn = 0;
  uint64_t dataOut = 0;
  uint64_t parityOut = 0;
  uint64_t sendFailed = 0;
  uint64_t reorderSkipped = 0;
  uint64_t reorderLate = 0;
  uint64_t reorderHeld = 0;
};

struct relayMetrics {
  uint64_t sessions = 0;
  uint64_t datagrams = 0;
  // Rejects by reason.
  uint64_t rejectedUnopened = 0;
  uint64_t rejectedMalformed = 0;
  uint64_t rejectedSpoofed = 0;
  uint64_t rejectedTrialLimited = 0;
  // Hellos received, and their outcomes.
  uint64_t hellos = 0;
  uint64_t helloAnswered = 0;
  uint64_t helloBad = 0;
  uint64_t helloSlot = 0;
  uint64_t helloStale = 0;
  uint64_t helloReplayed = 0;
  uint64_t helloLimited = 0;
  uint64_t helloFailed = 0;
  std::vector<relaySlotMetrics> slots;
};

relayMetrics collectRelayMetrics(relayServer& server);

std::string renderRelayMetrics(const relayMetrics& metrics);

}  // namespace korvane
