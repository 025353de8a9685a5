// -selftest: 27 offline checks of the protocol machinery (sealed channel, FEC,
// reorder buffer, flow hash, address and FEC parsing, striping safety and the
// scheduler over simulated links). Nothing is sent over a network; some
// checks bind UDP sockets on 127.0.0.1 because a link is alive only with one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

// Counts checks and failures and prints "PASS <name>" or "FAIL <name>".
class checker {
 public:
  explicit checker(std::FILE* out) : out_(out) {}
  void check(std::string_view name, bool ok);
  int count() const { return count_; }
  int failures() const { return failures_; }
  // Prints the totals line and returns the exit code: 0 when nothing failed.
  int finish();

 private:
  std::FILE* out_;
  int count_ = 0;
  int failures_ = 0;
};

// One FEC round trip: k packets of random length and content (from `seed`),
// `lost` of them withheld from the decoder, then every parity shard. True when
// all k come out byte for byte.
bool fecRoundTrip(int k, int p, int lost, uint32_t seed);

// The scheduler over two alive test links of a session that sends nothing.
struct schedulerSimSetup {
  std::optional<std::pair<double, double>> capacities;  // bits per second
  int rounds = 0;
  size_t packetSize = 0;
  std::string kind;  // "udp", "oneflow" or anything else (40 rotating TCP flows)
  bool queue = false;  // link 0's minimum RTT a third of its RTT
  double rtt0 = 0;
  double rtt1 = 0;
};

struct schedulerShares {
  double link0 = 0;
  double link1 = 0;
};

schedulerShares schedulerSim(const schedulerSimSetup& setup);

// Runs the suite, printing to `out`; 0 when every check passed, else 1.
int runSelfTest(std::FILE* out = stdout);

}  // namespace korvane
