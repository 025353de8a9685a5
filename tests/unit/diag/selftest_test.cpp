/*
 * Runs the built-in self-test against a temporary file and compares what it prints, so wording,
 * order and exit code are all fixed here. The checker is also driven by hand to show how a failure
 * is reported, and the FEC round trip is called directly with losses on both sides of what it can
 * repair.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "diag/selftest.h"

namespace korvane {
namespace {

// Runs `body` with a temporary FILE and returns what it wrote.
template <typename Fn>
std::string captured(Fn body) {
  // Without a temporary file the result is an empty string, which then fails the caller's text
  // checks.
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return {};
  body(file);
  // A stream that was written to must be flushed or repositioned before it is read. The rewind
  // also moves back to the start of the output.
  std::fflush(file);
  std::rewind(file);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
  std::fclose(file);
  return out;
}

TEST(SelfTest, AllTwentySevenChecksPassInOrder) {
  int code = -1;
  const std::string out = captured([&](std::FILE* f) { code = runSelfTest(f); });
  const std::string expected =
      "PASS channel seal\n"
      "PASS channel open + tipe\n"
      "PASS replay rejected\n"
      "PASS tampered packet rejected\n"
      "PASS FEC 10:1 pulihkan 1 paket\n"
      "PASS FEC 8:2 pulihkan 2 paket\n"
      "PASS FEC menolak 3 hilang (8:2)\n"
      "PASS FEC off produces no parity\n"
      "PASS reorder mengeluarkan berurutan\n"
      "PASS reorder advances past a hole\n"
      "PASS reorder catching up on repeated holes\n"
      "PASS flow hash stabil\n"
      "PASS parse IP tunnel\n"
      "PASS parse FEC 10:1\n"
      "PASS parse FEC 8:2\n"
      "PASS parse FEC off\n"
      "PASS invalid FEC spec rejected\n"
      "PASS striping safe when RTT is close\n"
      "PASS striping rejected when RTT differs a lot\n"
      "PASS bond: both links used together (50/50 window)\n"
      "PASS bond: share follows capacity (slow link still used)\n"
      "PASS bond: a quiet link keeps its share (no decay to 0.0 Mbps)\n"
      "PASS bond: small game/VoIP packets use the fastest link\n"
      "PASS bond: large UDP datagrams are aggregated too\n"
      "PASS bond: one bulk flow uses both links\n"
      "PASS bond: big RTT gap no longer blocks aggregation\n"
      "PASS bond: small packets avoid a queueing link\n"
      "\n"
      "ALL PASSED (27 checks)\n";
  EXPECT_EQ(out, expected);
  EXPECT_EQ(code, 0);
}

TEST(SelfTest, AFailureIsPrintedCountedAndEndsWithOne) {
  int code = -1;
  const std::string out = captured([&](std::FILE* f) {
    checker c(f);
    // 26 passes and one failure make the 27 in the expected last line.
    for (int i = 0; i < 26; ++i) c.check("ok", true);
    c.check("bond: small packets avoid a queueing link", false);
    // finish() writes the closing line, so it has to run in here, while the file is still open.
    code = c.finish();
  });
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("FAIL bond: small packets avoid a queueing link\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n1 OF 27 CHECKS FAILED\n"));
}

TEST(SelfTest, FecRoundTripDetectsWhatItCannotRebuild) {
  struct row {
    int k, p, lost;
    bool ok;
  };
  // A round trip succeeds while the lost packets do not outnumber the parity packets: 8:2 survives
  // 2 losses but not 3. 0:0 reports false even with nothing lost.
  const row rows[] = {{10, 1, 0, true}, {10, 1, 1, true}, {10, 1, 2, false}, {8, 2, 2, true},
                      {8, 2, 3, false}, {16, 2, 2, true}, {0, 0, 0, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.k << ":" << r.p << " lost " << r.lost);
    for (uint32_t seed : {1u, 2u, 99u}) EXPECT_EQ(fecRoundTrip(r.k, r.p, r.lost, seed), r.ok);
  }
}

}  // namespace
}  // namespace korvane
