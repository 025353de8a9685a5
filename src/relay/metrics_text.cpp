/*
 * Produces the text of a metrics scrape in two steps. The first copies the live counters of the
 * server and its sessions into a plain relayMetrics value; the second formats that value without
 * touching the server. Sessions are sorted in between, so the output order does not depend on the
 * session table's. Per-slot series are driven by a table of names and member pointers, while
 * server-wide ones are written out one by one.
 */
#include "relay/metrics_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "relay/relay_server.h"

namespace korvane {

// Each counter is loaded on its own while traffic goes on, so the result is not a picture of one
// instant: hellos, for instance, can differ briefly from the sum of their outcomes.
relayMetrics collectRelayMetrics(relayServer& server) {
  const relayCounters& c = server.counters();
  relayMetrics m;
  m.datagrams = c.datagrams.load();
  m.rejectedUnopened = c.rejected.load();
  m.rejectedMalformed = c.malformed.load();
  m.rejectedSpoofed = c.spoofed.load();
  m.rejectedTrialLimited = c.trialLimited.load();
  m.hellos = c.hellos.load();
  m.helloAnswered = c.helloAnswered.load();
  m.helloBad = c.helloBad.load();
  m.helloSlot = c.helloSlot.load();
  m.helloStale = c.helloStale.load();
  m.helloReplayed = c.helloReplayed.load();
  m.helloLimited = c.helloLimited.load();
  m.helloFailed = c.helloFailed.load();

  sessionTable& table = server.sessions();
  for (const auto& session : table.all()) {
    relaySlotMetrics s;
    s.slot = session->slot();
    // Current means that the table's current session for the slot is this very object. During a
    // takeover two sessions share a slot number, and the identity test is what gives them
    // different state labels and so separate series.
    s.current = table.current(session->slot()) == session;
    s.links = session->activeLinks();
    for (int i = 0; i < kRelayMaxLinks; ++i) {
      // Counters of reused link entries keep running, so the sum over every
      // entry never goes backwards while the session lives.
      const relayLink& l = session->link(i);
      // The link names directions from the client's side: down is what the relay receives from it,
      // so it feeds the In fields, and up feeds the Out fields. Relaxed loads are enough because
      // no other data is read on the strength of these values.
      s.bytesIn += l.bytesDown.load(std::memory_order_relaxed);
      s.datagramsIn += l.pktsDown.load(std::memory_order_relaxed);
      s.bytesOut += l.bytesUp.load(std::memory_order_relaxed);
      s.datagramsOut += l.pktsUp.load(std::memory_order_relaxed);
    }
    const relaySessionCounters& sc = session->counters();
    s.dataIn = sc.rxData.load();
    s.parityIn = sc.rxParity.load();
    s.fecRecovered = sc.fecRecovered.load();
    s.droppedIn = sc.rxDropped.load();
    s.dataOut = sc.txData.load();
    s.parityOut = sc.txParity.load();
    s.sendFailed = sc.txFailed.load();
    // One call supplies all three reorder values, so they come from the same reading.
    const reorderStats r = session->reorderState();
    s.reorderSkipped = r.skipped;
    s.reorderLate = r.late;
    s.reorderHeld = r.held;
    m.slots.push_back(s);
  }
  // Counts sessions, not slots: a slot with a current and a pending session adds 2.
  m.sessions = m.slots.size();
  // Orders by slot, then current before pending, since true compares greater than false. Slot 7
  // current, slot 5 pending, slot 5 current come out as 5 current, 5 pending, 7 current.
  std::ranges::sort(m.slots, [](const relaySlotMetrics& a, const relaySlotMetrics& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.current > b.current;
  });
  return m;
}

namespace {

// Appends exposition lines to one string in call order, so the caller must write a family's header
// before its samples and finish it before starting the next. Names, help and labels go in as
// given, without escaping; the callers here pass fixed text, numbers and fixed state words.
class exposition {
 public:
  // Starts a metric family: its HELP and TYPE lines.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, uint64_t value) { fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value); }
  void sample(std::string_view name, std::string_view labels, uint64_t value) {
    // Doubled braces print as single ones: a name x with the label slot="5" and the value 3 gives
    // x{slot="5"} 3.
    fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
  }
  // Moves the text out, so this must be the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// One per-slot family: its header texts and the member of relaySlotMetrics that holds its value.
struct slotFamily {
  const char* name;
  const char* type;
  const char* help;
  // Null stands for the link count, which is an int and cannot be reached through a pointer to a
  // uint64_t member.
  uint64_t relaySlotMetrics::* field;
};

// A new uint64_t per-slot metric needs a row here, a field in relaySlotMetrics and a line in
// collectRelayMetrics that fills it; the renderer picks the row up by itself. A second null row
// would print the link count again.
constexpr slotFamily kSlotFamilies[] = {
    {"korvane_relay_slot_links", "gauge", "Links the client's session has now.", nullptr},
    {"korvane_relay_slot_received_bytes_total", "counter", "Bytes of authenticated datagrams from the client.",
     &relaySlotMetrics::bytesIn},
    {"korvane_relay_slot_received_datagrams_total", "counter", "Authenticated datagrams from the client.",
     &relaySlotMetrics::datagramsIn},
    {"korvane_relay_slot_sent_bytes_total", "counter", "Bytes of datagrams sent to the client.",
     &relaySlotMetrics::bytesOut},
    {"korvane_relay_slot_sent_datagrams_total", "counter", "Datagrams sent to the client.",
     &relaySlotMetrics::datagramsOut},
    {"korvane_relay_slot_data_received_total", "counter", "Data packets received from the client.",
     &relaySlotMetrics::dataIn},
    {"korvane_relay_slot_parity_received_total", "counter", "FEC parity shards received from the client.",
     &relaySlotMetrics::parityIn},
    {"korvane_relay_slot_fec_recovered_total", "counter", "Packets of the client rebuilt from parity.",
     &relaySlotMetrics::fecRecovered},
    {"korvane_relay_slot_dropped_total", "counter", "Opened payloads of the client dropped as malformed or refused.",
     &relaySlotMetrics::droppedIn},
    {"korvane_relay_slot_data_sent_total", "counter", "Data packets sent to the client.", &relaySlotMetrics::dataOut},
    {"korvane_relay_slot_parity_sent_total", "counter", "FEC parity shards sent to the client.",
     &relaySlotMetrics::parityOut},
    {"korvane_relay_slot_send_failed_total", "counter", "Packets for the client that could not be sent.",
     &relaySlotMetrics::sendFailed},
    {"korvane_relay_slot_reorder_skipped_total", "counter", "Sequence numbers of the client given up on.",
     &relaySlotMetrics::reorderSkipped},
    {"korvane_relay_slot_reorder_late_total", "counter", "Skipped packets of the client delivered late.",
     &relaySlotMetrics::reorderLate},
    {"korvane_relay_slot_reorder_held", "gauge", "Packets of the client waiting behind a hole.",
     &relaySlotMetrics::reorderHeld},
};

}  // namespace

std::string renderRelayMetrics(const relayMetrics& m) {
  exposition e;
  e.family("korvane_relay_sessions", "gauge", "Client sessions, current and pending.");
  e.sample("korvane_relay_sessions", m.sessions);
  e.family("korvane_relay_datagrams_total", "counter", "Datagrams received on the relay's port.");
  e.sample("korvane_relay_datagrams_total", m.datagrams);

  // The reasons are labels of one family, so a query can sum them or pick one out.
  constexpr std::string_view kRejects = "korvane_relay_rejected_datagrams_total";
  e.family(kRejects, "counter", "Datagrams refused, by reason.");
  e.sample(kRejects, R"(reason="unopened")", m.rejectedUnopened);
  e.sample(kRejects, R"(reason="malformed")", m.rejectedMalformed);
  e.sample(kRejects, R"(reason="spoofed")", m.rejectedSpoofed);
  e.sample(kRejects, R"(reason="trial_limited")", m.rejectedTrialLimited);

  e.family("korvane_relay_hellos_total", "counter", "Hellos received.");
  e.sample("korvane_relay_hellos_total", m.hellos);
  constexpr std::string_view kOutcomes = "korvane_relay_hello_outcomes_total";
  e.family(kOutcomes, "counter", "Hellos by outcome.");
  e.sample(kOutcomes, R"(outcome="answered")", m.helloAnswered);
  e.sample(kOutcomes, R"(outcome="bad")", m.helloBad);
  e.sample(kOutcomes, R"(outcome="slot_refused")", m.helloSlot);
  e.sample(kOutcomes, R"(outcome="stale")", m.helloStale);
  e.sample(kOutcomes, R"(outcome="replayed")", m.helloReplayed);
  e.sample(kOutcomes, R"(outcome="rate_limited")", m.helloLimited);
  e.sample(kOutcomes, R"(outcome="failed")", m.helloFailed);

  // Families stay together, as the format requires: one family, every slot.
  for (const slotFamily& f : kSlotFamilies) {
    // Written even when there are no sessions, so a family then has its header and no samples.
    e.family(f.name, f.type, f.help);
    for (const relaySlotMetrics& s : m.slots) {
      const std::string labels = fmt::format(R"(slot="{}",state="{}")", s.slot, s.current ? "current" : "pending");
      e.sample(f.name, labels, f.field != nullptr ? s.*f.field : static_cast<uint64_t>(s.links));
    }
  }
  return e.take();
}

}  // namespace korvane
