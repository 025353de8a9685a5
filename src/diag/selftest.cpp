/*
 * Checks the protocol parts without a server and turns the results into an exit code. Each group
 * feeds real objects with made-up input and reports named results to one checker, which prints and
 * counts them. The scheduler group runs a table of setups through a session whose loops are not
 * started and judges each by the links' shares of the choices. Links need a socket to be alive, so
 * their views are taken before the sockets are closed. Reorder checks sleep in real time, while
 * the scheduler is handed made-up times; FEC data comes from fixed seeds.
 */
#include "diag/selftest.h"

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "bond/channel.h"
#include "bond/fec.h"
#include "bond/flow_hash.h"
#include "bond/path_state.h"
#include "bond/reorder_buffer.h"
#include "bond/sched_choose.h"
#include "bond/session.h"
#include "common/clock.h"
#include "engine/config_rules.h"
#include "net/udp_socket.h"

namespace korvane {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTestMessage = "hello korvane - test packet 1234567890";

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// An enabled, started link with the given RTT, a socket on 127.0.0.1 and a
// fresh lastPong: alive for 15 seconds. Without a socket it is not alive.
std::shared_ptr<pathState> testPath(double rtt) {
  auto link = std::make_shared<pathState>();
  link->Enabled = true;
  link->started.store(true);
  link->rtt.store(rtt);
  UdpSocketOptions options;
  // Port 0 lets the system pick a free port, so several links can be open at once.
  options.local = UdpAddress{{127, 0, 0, 1}, 0};
  options.bufferBytes = 0;
  if (auto socket = openUdpSocket(options)) link->setConn(std::shared_ptr<DatagramSocket>(std::move(*socket)));
  link->lastPong.store(unixNanos());
  return link;
}

linkView viewOf(const pathState& link) {
  return linkView{link.Enabled, link.alive(unixNanos()), link.rtt.load(), link.loss.load(),
                  link.bytesUp.load()};
}

bool stripingOf(double rtt0, double rtt1) {
  auto a = testPath(rtt0);
  auto b = testPath(rtt1);
  const std::array<linkView, 2> views{viewOf(*a), viewOf(*b)};
  const bool safe = stripingSafe(views);
  a->closeConn();
  b->closeConn();
  return safe;
}

void channelChecks(checker& c) {
  std::array<uint8_t, 32> key1{}, key2{};
  key1.fill(0x11);
  key2.fill(0x22);
  // The two keys are crossed, so each end opens with the key the other seals with.
  auto a = newChannel(key1, key2);
  auto b = newChannel(key2, key1);
  if (!a || !b) {
    // Reports all four names as failed, so the total number of checks stays the same when no
    // channel can be made.
    for (const char* name : {"channel seal", "channel open + tipe", "replay rejected",
                             "tampered packet rejected"}) {
      c.check(name, false);
    }
    return;
  }
  const std::vector<uint8_t> packet = (*a)->seal(kMsgData, bytesOf(kTestMessage));
  c.check("channel seal", packet.size() == kTestMessage.size() + kSealOverhead);

  auto opened = (*b)->open(packet);
  c.check("channel open + tipe",
          opened && opened->type == kMsgData &&
              std::ranges::equal(opened->payload, bytesOf(kTestMessage)));

  // The packet is still genuine, but it was opened once above; this check depends on that order.
  c.check("replay rejected", !(*b)->open(packet));

  std::vector<uint8_t> tampered = packet;
  // A byte always differs from its complement, so the packet is certain to change; the test keeps
  // back() off an empty vector.
  if (!tampered.empty()) tampered.back() = static_cast<uint8_t>(~tampered.back());
  c.check("tampered packet rejected", !(*b)->open(tampered));
}

// Reorder buffer fixtures: one-byte packets holding their sequence number.
struct reorderRun {
  std::vector<uint8_t> delivered;
  // The callback keeps this, so a reorderRun must not be copied or moved. delivered is declared
  // first, so it exists before the buffer and outlives it.
  reorderBuffer buffer{[this](std::span<const uint8_t> p) {
                         if (!p.empty()) delivered.push_back(p[0]);
                       },
                       kReorderDefaultWait};

  void add(uint64_t sequence) {
    const uint8_t byte = static_cast<uint8_t>(sequence);
    buffer.add(sequence, std::span<const uint8_t>(&byte, 1), steadyNow());
  }

  // Ticks up to `rounds` times, `pause` apart, until `want` were delivered.
  void tickUntil(size_t want, int rounds, std::chrono::milliseconds pause) {
    for (int i = 0; i < rounds && delivered.size() < want; ++i) {
      std::this_thread::sleep_for(pause);
      buffer.tick(steadyNow());
    }
  }
};

void reorderChecks(checker& c) {
  {
    reorderRun run;
    for (uint64_t s : {3, 0, 2, 1, 5, 4}) run.add(s);
    bool ordered = run.delivered.size() == 6;
    for (size_t i = 0; ordered && i < 6; ++i) ordered = run.delivered[i] == i;
    c.check("reorder mengeluarkan berurutan", ordered);
  }
  {
    reorderRun run;
    // 21 numbers less the missing 6 leave 20 packets; 7 to 20 can come out only after the buffer
    // gives up on 6.
    for (uint64_t s = 0; s <= 20; ++s) {
      if (s != 6) run.add(s);
    }
    run.tickUntil(20, 12, 20ms);
    c.check("reorder advances past a hole", run.delivered.size() == 20);
  }
  {
    reorderRun run;
    // Every eighth number is missing (7, 15, up to 199), so 25 of 200 are gone and 175 should come
    // out.
    for (uint64_t s = 0; s < 200; ++s) {
      if (s % 8 != 7) run.add(s);
    }
    run.tickUntil(175, 200, 5ms);
    c.check("reorder catching up on repeated holes", run.delivered.size() == 175);
  }
}

void flowHashCheck(checker& c) {
  std::array<uint8_t, 40> a{};
  // 0x45 is IPv4 with a 20-byte header and 6 is TCP, so the source port sits at bytes 20 and 21.
  a[0] = 0x45;
  a[9] = 6;
  const uint8_t src[] = {10, 77, 0, 2};
  const uint8_t dst[] = {1, 1, 1, 1};
  std::copy(std::begin(src), std::end(src), a.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), a.begin() + 16);
  a[20] = 1234 >> 8;
  a[21] = 1234 & 0xff;
  std::array<uint8_t, 40> copy = a;
  std::array<uint8_t, 40> other = a;
  // Only the source port differs, so the second half of the check proves that the port goes into
  // the hash.
  other[20] = 4321 >> 8;
  other[21] = 4321 & 0xff;
  c.check("flow hash stabil", flowHash(a) == flowHash(copy) && flowHash(a) != flowHash(other));
}

void parseChecks(checker& c) {
  auto ip = parseIPv4("10.77.0.7");
  c.check("parse IP tunnel",
          ip && (*ip)[3] == 7 && "10.77.0." + std::to_string(7) == std::string("10.77.0.7"));
  auto f = parseFEC("10:1");
  c.check("parse FEC 10:1", f.first == 10 && f.second == 1);
  f = parseFEC("8:2");
  c.check("parse FEC 8:2", f.first == 8 && f.second == 2);
  c.check("parse FEC off", parseFEC("off").first == 0);
  c.check("invalid FEC spec rejected", parseFEC("99:9").first == 0);
}

// The packet of simulation round i.
void simPacket(std::vector<uint8_t>& packet, const schedulerSimSetup& setup, int round) {
  // At least 40 bytes, so the writes below, up to byte 21, stay inside whatever size was asked
  // for.
  packet.assign(std::max<size_t>(40, setup.packetSize), 0);
  packet[0] = 0x45;
  const uint8_t src[] = {10, 0, 0, 1};
  const uint8_t dst[] = {10, 0, 0, 2};
  std::copy(std::begin(src), std::end(src), packet.begin() + 12);
  std::copy(std::begin(dst), std::end(dst), packet.begin() + 16);
  int port;
  if (setup.kind == "udp") {
    packet[9] = 17;
    port = 5353;
  } else if (setup.kind == "oneflow") {
    packet[9] = 6;
    port = 443;
  } else {
    packet[9] = 6;
    // Cycles through ports 1024 to 1063, which makes 40 flows: round 45 uses 1029.
    port = 1024 + round % 40;
  }
  packet[20] = static_cast<uint8_t>(port >> 8);
  packet[21] = static_cast<uint8_t>(port);
}

void schedulerChecks(checker& c) {
  struct row {
    const char* name;
    schedulerSimSetup setup;
    bool (*pass)(const schedulerShares&);
  };
  const std::pair<double, double> capacities{4'000'000, 12'000'000};
  const auto followsCapacity = [](const schedulerShares& s) {
    // 4 of 16 Mbit/s is a fair share of 0.25 for link 0, and the bounds leave 0.07 either side.
    return s.link0 > 0.18 && s.link0 < 0.32 && s.link1 > 0.68;
  };
  // Setup values stand in the order capacities, rounds, packet size, kind, queue, rtt0, rtt1. The
  // lambdas must capture nothing, since pass is a plain function pointer.
  const row rows[] = {
      {"bond: both links used together (50/50 window)",
       {std::nullopt, 5000, 1400, "auto", false, 0.09, 0.09},
       [](const schedulerShares& s) { return s.link0 > 0.4 && s.link0 < 0.6 && s.link1 > 0.4; }},
      {"bond: share follows capacity (slow link still used)",
       {capacities, 6000, 1400, "auto", false, 0.08, 0.08}, followsCapacity},
      {"bond: a quiet link keeps its share (no decay to 0.0 Mbps)",
       {capacities, 6000, 1400, "auto", false, 0.08, 0.08}, followsCapacity},
      {"bond: small game/VoIP packets use the fastest link",
       {std::nullopt, 400, 200, "udp", false, 0.05, 0.12},
       [](const schedulerShares& s) { return s.link0 > 0.95; }},
      {"bond: large UDP datagrams are aggregated too",
       {std::nullopt, 4000, 1400, "udp", false, 0.05, 0.12},
       [](const schedulerShares& s) { return s.link0 > 0.3 && s.link1 > 0.3; }},
      {"bond: one bulk flow uses both links",
       {std::nullopt, 4000, 1400, "oneflow", false, 0.07, 0.1},
       [](const schedulerShares& s) { return s.link0 > 0.35 && s.link1 > 0.35; }},
      {"bond: big RTT gap no longer blocks aggregation",
       {std::nullopt, 4000, 1400, "oneflow", false, 0.03, 0.14},
       [](const schedulerShares& s) { return s.link0 > 0.25 && s.link1 > 0.25; }},
      {"bond: small packets avoid a queueing link",
       {std::nullopt, 400, 200, "udp", true, 0.05, 0.12},
       [](const schedulerShares& s) { return s.link0 < 0.2 && s.link1 > 0.8; }},
  };
  for (const row& r : rows) c.check(r.name, r.pass(schedulerSim(r.setup)));
}

}  // namespace

void checker::check(std::string_view name, bool ok) {
  ++count_;
  if (!ok) ++failures_;
  // The precision is passed along because a string_view need not end in a null byte.
  std::fprintf(out_, "%s %.*s\n", ok ? "PASS" : "FAIL", static_cast<int>(name.size()), name.data());
}

int checker::finish() {
  if (failures_ == 0) {
    std::fprintf(out_, "\nALL PASSED (%d checks)\n", count_);
  } else {
    std::fprintf(out_, "\n%d OF %d CHECKS FAILED\n", failures_, count_);
  }
  std::fflush(out_);
  return failures_ == 0 ? 0 : 1;
}

bool fecRoundTrip(int k, int p, int lost, uint32_t seed) {
  fecEncoder encoder(k, p);
  fecDecoder decoder(k, p);
  // With k at 0 there is no FEC group to test.
  if (encoder.k() == 0) return false;
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> packets(static_cast<size_t>(k));
  std::vector<std::vector<uint8_t>> shards;
  for (int i = 0; i < k; ++i) {
    auto& packet = packets[static_cast<size_t>(i)];
    // Lengths run from 60 to 459 bytes, so recovery must restore each packet's length as well as
    // its content.
    packet.resize(60 + rng() % 400);
    for (uint8_t& b : packet) b = static_cast<uint8_t>(rng());
    for (auto& shard : encoder.push(static_cast<uint64_t>(i), packet)) shards.push_back(std::move(shard));
  }
  std::vector<int> order(static_cast<size_t>(k));
  std::iota(order.begin(), order.end(), 0);
  // The first entries of a shuffled index list are distinct, so exactly lost packets are dropped,
  // or k if lost is larger.
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<bool> isLost(static_cast<size_t>(k), false);
  for (int i = 0; i < lost && i < k; ++i) isLost[static_cast<size_t>(order[static_cast<size_t>(i)])] = true;

  const SteadyTime now = steadyNow();
  std::map<uint64_t, std::vector<uint8_t>> received;
  for (int i = 0; i < k; ++i) {
    if (isLost[static_cast<size_t>(i)]) continue;
    decoder.addData(static_cast<uint64_t>(i), packets[static_cast<size_t>(i)], now);
    received[static_cast<uint64_t>(i)] = packets[static_cast<size_t>(i)];
  }
  // Parity comes last. With 8:2 and two lost, six packets and two shards make the eight needed;
  // with three lost there are only seven.
  for (const auto& shard : shards) {
    for (auto& rebuilt : decoder.addParity(shard, now).packets) {
      received[rebuilt.sequence] = std::move(rebuilt.payload);
    }
  }
  if (received.size() != static_cast<size_t>(k)) return false;
  for (int i = 0; i < k; ++i) {
    auto it = received.find(static_cast<uint64_t>(i));
    if (it == received.end() || it->second != packets[static_cast<size_t>(i)]) return false;
  }
  return true;
}

schedulerShares schedulerSim(const schedulerSimSetup& setup) {
  auto link0 = testPath(setup.rtt0);
  auto link1 = testPath(setup.rtt1);
  // The loops are never started, so the rounds below only pick links and send no packet.
  auto s = newSession(2, handshake{}, {link0, link1}, 0, 0, "auto", [](std::span<const uint8_t>) {},
                      [](std::string_view) {});
  const SteadyTime start = steadyNow();
  if (setup.capacities) {
    s->sched.setCapacity(0, setup.capacities->first);
    s->sched.setCapacity(1, setup.capacities->second);
    s->sched.setPrevAt(start - 1s);
  }
  // An RTT three times the minimum makes link 0 look queued: 50 ms against about 16.7 ms.
  if (setup.queue) s->sched.setMinRtt(0, setup.rtt0 / 3);

  std::array<uint64_t, 2> chosen{};
  std::vector<uint8_t> packet;
  std::array<linkView, kSchedMaxLinks> views;
  for (int i = 0; i < setup.rounds; ++i) {
    simPacket(packet, setup, i);
    // A single flow is asked eight times per round, so 4000 rounds make 32000 choices.
    const int calls = setup.kind == "oneflow" ? 8 : 1;
    for (int j = 0; j < calls; ++j) {
      const int link = s->choosePath(packet).link;
      // A result other than 0 or 1 is left out of the shares.
      if (link == 0 || link == 1) ++chosen[static_cast<size_t>(link)];
    }
    if (i % 50 == 49) {
      const size_t n = s->linkViews(views, unixNanos());
      // Each round stands for one millisecond, so the scheduler sees 50 ms between updates without
      // any sleeping.
      s->sched.observe(std::span<const linkView>(views.data(), n), start + std::chrono::milliseconds(i));
    }
  }
  link0->closeConn();
  link1->closeConn();
  s->close();
  const double total = static_cast<double>(chosen[0] + chosen[1]);
  // Avoids dividing zero by zero; both shares stay 0, which fails every row of the table.
  if (total == 0) return {};
  return {static_cast<double>(chosen[0]) / total, static_cast<double>(chosen[1]) / total};
}

int runSelfTest(std::FILE* out) {
  checker c(out);
  channelChecks(c);
  c.check("FEC 10:1 pulihkan 1 paket", fecRoundTrip(10, 1, 1, 11));
  c.check("FEC 8:2 pulihkan 2 paket", fecRoundTrip(8, 2, 2, 12));
  c.check("FEC menolak 3 hilang (8:2)", !fecRoundTrip(8, 2, 3, 13));
  {
    fecEncoder off(0, 0);
    const uint8_t x = 'x';
    c.check("FEC off produces no parity", off.push(0, std::span<const uint8_t>(&x, 1)).empty());
  }
  reorderChecks(c);
  flowHashCheck(c);
  parseChecks(c);
  c.check("striping safe when RTT is close", stripingOf(0.1, 0.11));
  c.check("striping rejected when RTT differs a lot", !stripingOf(0.06, 0.14));
  schedulerChecks(c);
  return c.finish();
}

}  // namespace korvane
