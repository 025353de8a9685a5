/*
 * Checks forward error correction from the field arithmetic up to a stream of many blocks.
 * fecEncoder takes packets by sequence number, puts sequence s into block s / k, and returns p
 * parity shards from the push that completes a block. fecDecoder gathers data and parity per block
 * and hands back the packets it can rebuild. Both sides combine bytes in GF(256), so the
 * arithmetic is tested first. Time is an argument of the decoder calls, so expiry is tested
 * without sleeping, and random input comes from fixed seeds, so a failure repeats exactly.
 */
#include "bond/fec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "bond/gf256.h"
#include "common/byte_order.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const SteadyTime kT0 = SteadyTime{} + 1000s;

// --- field arithmetic ---------------------------------------------------------

TEST(Gf256Test, ReducesByTheProtocolPolynomial) {
  EXPECT_EQ(gfMul(2, 0x80), 0x1d);  // 0x100 ^ 0x11d
  EXPECT_EQ(gfMul(0x80, 2), 0x1d);
  // Zero is not a power of the generator, so no sum of logarithms can yield it; a zero operand has
  // to be handled apart, on either side.
  EXPECT_EQ(gfMul(0, 0x53), 0);
  EXPECT_EQ(gfMul(0x53, 0), 0);
  EXPECT_EQ(gfMul(1, 0xab), 0xab);
  EXPECT_EQ(gfDiv(0, 7), 0);
  // Generator 2 has order 255; exp repeats with that period over 512 entries.
  EXPECT_EQ(kGf256.exp[0], 1);
  // 2^8 is 0x100, the first power that leaves the byte range, and reduces to 0x1d.
  EXPECT_EQ(kGf256.exp[8], 0x1d);
  EXPECT_EQ(kGf256.exp[255], 1);
  // 511 = 2 * 255 + 1, so the last entry sits two full periods after exp[1].
  EXPECT_EQ(kGf256.exp[511], kGf256.exp[1]);
}

TEST(Gf256Test, MultiplicationAgreesWithCarrylessProductAndDivisionInvertsIt) {
  // Reference: shift-and-add multiplication reduced by 0x11d, independent of the tables.
  auto slowMul = [](unsigned a, unsigned b) {
    // Worked example, 2 * 0x80: b has only bit 7 set, so a is doubled seven times before it is
    // added. The seventh doubling gives 0x100, reduced to 0x1d, and r ends as 0x1d.
    unsigned r = 0;
    while (b) {
      if (b & 1) r ^= a;
      a <<= 1;
      // Reducing after every doubling keeps a below 0x100, so one XOR is enough each time.
      if (a & 0x100) a ^= 0x11d;
      b >>= 1;
    }
    return static_cast<uint8_t>(r);
  };
  for (unsigned a = 0; a < 256; ++a) {
    // b starts at 1 because the product is divided by b again below, and zero has no inverse.
    for (unsigned b = 1; b < 256; ++b) {
      const uint8_t prod = gfMul(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      ASSERT_EQ(prod, slowMul(a, b)) << a << " * " << b;
      ASSERT_EQ(gfDiv(prod, static_cast<uint8_t>(b)), a) << a << " * " << b << " / " << b;
    }
  }
}

// --- wire format ----------------------------------------------------------------

TEST(FecEncoderTest, ParityShardsAreByteExact) {
  // k = 2, p = 2, block 5 (sequences 10 and 11), shards of unequal length.
  fecEncoder enc(2, 2);
  // Sequence 10 opens block 10 / 2 = 5. Parity needs the whole block, so this push returns
  // nothing.
  EXPECT_TRUE(enc.push(10, Bytes{0x01, 0x02, 0x03}).empty());
  auto par = enc.push(11, Bytes{0x10});
  ASSERT_EQ(par.size(), 2u);
  // Byte 0 is the class, byte 1 is k, bytes 2 to 9 hold the block number in big-endian order, and
  // byte 10 is the parity index. Then comes one two-byte length per data shard, here 3 and 1,
  // which lets the decoder cut the padding off a rebuilt packet.
  const Bytes head0{0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0x00, 0x03, 0x00, 0x01};
  Bytes want0 = head0;
  // The shorter shard counts as padded with zeros: 0x01 ^ 0x10 = 0x11, while 0x02 and 0x03 pass
  // through unchanged.
  want0.insert(want0.end(), {0x11, 0x02, 0x03});  // XOR
  Bytes want1 = head0;
  want1[10] = 1;
  // Shard i is weighted by i + 1 in parity 1, so the two parity shards give independent equations
  // for two losses.
  want1.insert(want1.end(), {0x21, 0x02, 0x03});  // 1*D0 ^ 2*D1: 0x01 ^ 0x20
  EXPECT_EQ(par[0], want0);
  EXPECT_EQ(par[1], want1);
}

TEST(FecEncoderTest, OnlyValidSettingsProduceParity) {
  struct Case {
    int k, p;
    bool on;
  } cases[] = {{10, 1, true}, {8, 2, true}, {2, 1, true}, {16, 2, true}, {0, 0, false},
               {1, 1, false}, {17, 1, false}, {4, 0, false}, {4, 3, false}, {-2, 1, false}};
  // The accepted and refused rows bracket the limits: k from 2 to 16 and p of 1 or 2. Encoder and
  // decoder must agree on them, since both are built from the same pair.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << ":" << c.p);
    fecEncoder enc(c.k, c.p);
    fecDecoder dec(c.k, c.p);
    EXPECT_EQ(dec.enabled(), c.on);
    size_t shards = 0;
    for (uint64_t s = 0; s < 40; ++s) shards += enc.push(s, Bytes{'x'}).size();
    if (c.on) {
      // The division comes first on purpose, as only full blocks yield parity. For 16:2 it is 40 /
      // 16 = 2 blocks and 4 shards; the last 8 packets stay in an unfinished block.
      EXPECT_EQ(shards, static_cast<size_t>(40 / c.k * c.p));
    } else {
      EXPECT_EQ(shards, 0u);
    }
  }
}

TEST(FecEncoderTest, GapDropsTheBlockAndTheNextBlockIsProtected) {
  fecEncoder enc(4, 1);
  EXPECT_TRUE(enc.push(0, Bytes(30, 1)).empty());
  EXPECT_TRUE(enc.push(1, Bytes(30, 2)).empty());
  // Sequence 3 is the last of block 0, but parity over a block with a hole would describe data
  // that was not pushed, so nothing comes out.
  EXPECT_TRUE(enc.push(3, Bytes(30, 3)).empty());  // 2 is missing
  EXPECT_TRUE(enc.push(4, Bytes(30, 4)).empty());
  EXPECT_TRUE(enc.push(5, Bytes(30, 5)).empty());
  EXPECT_TRUE(enc.push(6, Bytes(30, 6)).empty());
  auto par = enc.push(7, Bytes(50, 7));
  ASSERT_EQ(par.size(), 1u);
  EXPECT_EQ(getU64(&par[0][2]), 1u);
  // Header, four two-byte lengths, then as many parity bytes as the longest shard has: 50,
  // although the other three are 30 long.
  EXPECT_EQ(par[0].size(), 11u + 8u + 50u);
}

TEST(FecEncoderTest, JoiningMidBlockWaitsForTheNextBlock) {
  fecEncoder enc(4, 1);
  // Sequences 2 and 3 end block 0, whose first half this encoder did not see. They must not be
  // counted towards block 1, or its parity would come out two packets early.
  for (uint64_t s = 2; s < 4; ++s) EXPECT_TRUE(enc.push(s, Bytes{1}).empty());
  for (uint64_t s = 4; s < 7; ++s) EXPECT_TRUE(enc.push(s, Bytes{1}).empty());
  EXPECT_EQ(enc.push(7, Bytes{1}).size(), 1u);
}

TEST(FecEncoderTest, ShardsAreCutAt1600Bytes) {
  fecEncoder enc(2, 1);
  enc.push(0, Bytes(1700, 0xaa));
  auto par = enc.push(1, Bytes(10, 0x55));
  ASSERT_EQ(par.size(), 1u);
  // The length field carries the cut size, not the original 1700, so it stays in step with the
  // bytes the parity covers.
  EXPECT_EQ(getU16(&par[0][11]), 1600);
  EXPECT_EQ(par[0].size(), 11u + 4u + 1600u);
}

// --- round trips ----------------------------------------------------------------

struct RoundTrip {
  // Indexed by position within the block, lost packets included.
  std::vector<Bytes> sent;
  std::vector<std::vector<uint8_t>> parity;
  // Holds both delivered and rebuilt packets, keyed by full sequence number, so a rebuild under a
  // wrong number shows up as an extra or missing entry.
  std::map<uint64_t, Bytes> received;
};

// Pushes k random packets (60..459 bytes) of block `block`, loses `lost`,
// feeds the rest and then every parity shard to a decoder.
RoundTrip roundTrip(int k, int p, const std::set<int>& lost, uint32_t seed, uint64_t block = 0) {
  RoundTrip rt;
  std::mt19937 rng(seed);
  fecEncoder enc(k, p);
  fecDecoder dec(k, p);
  const uint64_t base = block * static_cast<uint64_t>(k);
  for (int i = 0; i < k; ++i) {
    // Unequal lengths make the zero padding and the cutting back to the original length part of
    // every round trip.
    Bytes pkt(60 + rng() % 400);
    for (auto& b : pkt) b = static_cast<uint8_t>(rng());
    rt.sent.push_back(pkt);
    auto par = enc.push(base + static_cast<uint64_t>(i), pkt);
    rt.parity.insert(rt.parity.end(), par.begin(), par.end());
  }
  // All data goes in before any parity, so each rebuild here is triggered by addParity.
  for (int i = 0; i < k; ++i) {
    if (lost.contains(i)) continue;
    dec.addData(base + static_cast<uint64_t>(i), rt.sent[i], kT0);
    rt.received[base + static_cast<uint64_t>(i)] = rt.sent[i];
  }
  for (const auto& shard : rt.parity) {
    auto res = dec.addParity(shard, kT0);
    // A shard is accepted even if its block was already rebuilt and forgotten, as happens to
    // parity 1 after a single loss with p = 2. It then opens a new block that has too little data
    // to rebuild.
    EXPECT_TRUE(res.accepted);
    for (auto& r : res.packets) rt.received[r.sequence] = r.payload;
  }
  return rt;
}

bool allBack(const RoundTrip& rt, uint64_t base = 0) {
  // With equal sizes, finding every expected sequence below also proves that no unexpected one was
  // added.
  if (rt.received.size() != rt.sent.size()) return false;
  for (size_t i = 0; i < rt.sent.size(); ++i) {
    auto it = rt.received.find(base + i);
    if (it == rt.received.end() || it->second != rt.sent[i]) return false;
  }
  return true;
}

TEST(FecRoundTripTest, TenToOneRebuildsAnySingleLoss) {
  for (int m = 0; m < 10; ++m) {
    SCOPED_TRACE(m);
    RoundTrip rt = roundTrip(10, 1, {m}, 11 + static_cast<uint32_t>(m));
    ASSERT_EQ(rt.parity.size(), 1u);
    size_t widest = 0;
    for (const auto& s : rt.sent) widest = std::max(widest, s.size());
    // 31 is the 11-byte header plus ten two-byte lengths.
    EXPECT_EQ(rt.parity[0].size(), 31 + widest);
    EXPECT_TRUE(allBack(rt));
  }
}

TEST(FecRoundTripTest, EightToTwoRebuildsAnyPairButNotThree) {
  for (int a = 0; a < 8; ++a) {
    for (int b = a + 1; b < 8; ++b) {
      SCOPED_TRACE(testing::Message() << a << "," << b);
      // Block 3 with k = 8 starts at sequence 24, the base passed to allBack. Together the loops
      // cover all 28 pairs of positions.
      EXPECT_TRUE(allBack(roundTrip(8, 2, {a, b}, 12 + static_cast<uint32_t>(a * 8 + b), 3), 24));
    }
  }
  for (uint32_t seed = 13; seed < 23; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<int> order(8);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    // The first three entries of a shuffled permutation are three distinct positions. Two parity
    // shards give two equations, too few for three unknowns.
    RoundTrip rt = roundTrip(8, 2, {order[0], order[1], order[2]}, seed);
    EXPECT_FALSE(allBack(rt));
    EXPECT_EQ(rt.received.size(), 5u);  // nothing rebuilt, not even a wrong guess
  }
}

TEST(FecRoundTripTest, SixteenShardsWithLossesAtBothEnds) {
  // Coefficients 1 and 16, den = 1 ^ 16 = 17.
  EXPECT_TRUE(allBack(roundTrip(16, 2, {0, 15}, 99, 7), 7 * 16));
  EXPECT_TRUE(allBack(roundTrip(16, 2, {0}, 98)));
  // Both data shards are lost, so the parity alone must give them back. With first bytes 0x01 and
  // 0x10 the parity bytes are 0x11 and 0x21: 0x21 ^ 0x11 = 0x30, divided by 1 ^ 2 = 3, gives 0x10,
  // and 0x11 ^ 0x10 gives 0x01.
  EXPECT_TRUE(allBack(roundTrip(2, 2, {0, 1}, 97)));
}

TEST(FecRoundTripTest, HighBlockNumbersKeepTheirSequences) {
  // Dividing by k first puts the block's first sequence just below 2^60, so a block or sequence
  // number narrowed anywhere to 32 bits would fail the comparison.
  const uint64_t block = (uint64_t{1} << 60) / 10;
  RoundTrip rt = roundTrip(10, 1, {4}, 5, block);
  EXPECT_TRUE(allBack(rt, block * 10));
}

// --- decoder ----------------------------------------------------------------------

struct Block {
  std::vector<Bytes> data;
  std::vector<Bytes> parity;
};

// Encodes one full block and leaves delivery to the test, which can then choose what arrives and
// in which order. Sequences start at block * k, because the encoder protects only blocks it sees
// from their first packet.
Block makeBlock(int k, int p, uint64_t block, uint32_t seed) {
  Block b;
  std::mt19937 rng(seed);
  fecEncoder enc(k, p);
  for (int i = 0; i < k; ++i) {
    Bytes pkt(20 + rng() % 100);
    for (auto& x : pkt) x = static_cast<uint8_t>(rng());
    b.data.push_back(pkt);
    for (auto& s : enc.push(block * static_cast<uint64_t>(k) + static_cast<uint64_t>(i), pkt)) b.parity.push_back(s);
  }
  return b;
}

TEST(FecDecoderTest, OneLossNeedsParityZero) {
  Block blk = makeBlock(8, 2, 0, 1);
  {
    fecDecoder dec(8, 2);
    for (int i = 1; i < 8; ++i) dec.addData(static_cast<uint64_t>(i), blk.data[i], kT0);
    // One equation for one unknown would do in principle, but the decoder uses parity 1 only
    // together with parity 0. It keeps the shard and waits.
    auto res = dec.addParity(blk.parity[1], kT0);  // parity 1 alone
    EXPECT_TRUE(res.accepted);
    EXPECT_TRUE(res.packets.empty());
    res = dec.addParity(blk.parity[0], kT0);
    ASSERT_EQ(res.packets.size(), 1u);
    EXPECT_EQ(res.packets[0].sequence, 0u);
    EXPECT_EQ(res.packets[0].payload, blk.data[0]);
    EXPECT_EQ(dec.pendingBlocks(), 0u);  // a rebuild forgets the block
  }
  {
    fecDecoder dec(8, 2);
    for (int i = 0; i < 8; ++i) {
      if (i != 5) dec.addData(static_cast<uint64_t>(i), blk.data[i], kT0);
    }
    auto res = dec.addParity(blk.parity[0], kT0);
    ASSERT_EQ(res.packets.size(), 1u);
    EXPECT_EQ(res.packets[0].sequence, 5u);
    EXPECT_EQ(res.packets[0].payload, blk.data[5]);
  }
}

TEST(FecDecoderTest, TwoLossesComeBackInAscendingOrder) {
  Block blk = makeBlock(8, 2, 2, 4);
  fecDecoder dec(8, 2);
  for (int i = 0; i < 8; ++i) {
    if (i != 6 && i != 1) dec.addData(16 + static_cast<uint64_t>(i), blk.data[i], kT0);
  }
  EXPECT_TRUE(dec.addParity(blk.parity[0], kT0).packets.empty());  // two missing, one parity
  auto res = dec.addParity(blk.parity[1], kT0);
  ASSERT_EQ(res.packets.size(), 2u);
  // Block 2 starts at sequence 16, so the lost positions 1 and 6 come back as 17 and 22.
  EXPECT_EQ(res.packets[0].sequence, 17u);
  EXPECT_EQ(res.packets[0].payload, blk.data[1]);
  EXPECT_EQ(res.packets[1].sequence, 22u);
  EXPECT_EQ(res.packets[1].payload, blk.data[6]);
}

TEST(FecDecoderTest, ParityFirstThenTooLateDataIsNotRebuilt) {
  // Rebuilding runs only when parity arrives.
  Block blk = makeBlock(4, 1, 0, 9);
  fecDecoder dec(4, 1);
  dec.addData(0, blk.data[0], kT0);
  EXPECT_TRUE(dec.addParity(blk.parity[0], kT0).packets.empty());  // 3 missing
  dec.addData(1, blk.data[1], kT0);
  // False means the block is not complete. Only shard 3 is missing now and the parity is at hand,
  // yet addData merely stores; addDataAndRebuild is the call that also tries to rebuild.
  EXPECT_FALSE(dec.addData(2, blk.data[2], kT0));
  EXPECT_EQ(dec.pendingBlocks(), 1u);
}

TEST(FecDecoderTest, DataAfterItsParityRebuildsTheBlockWhenAsked) {
  // A parity shard may take a faster link than the block's last data: the
  // rebuild then happens when that data arrives, through addDataAndRebuild.
  struct row {
    const char* name;
    int k, p;
    std::set<int> lost;
    int parities;  // parity shards delivered before the late data
    // Expected number of packets from the final data shard: all the lost ones if enough parity is
    // there, otherwise none, as a partial rebuild is not possible.
    size_t rebuilt;
  };
  const row rows[] = {
      {"one lost, parity 0 first", 4, 1, {2}, 1, 1},
      {"two lost, both parities first", 8, 2, {0, 7}, 2, 2},
      {"two lost, parity 0 only", 8, 2, {3, 4}, 1, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Block blk = makeBlock(r.k, r.p, 5, 3);
    const uint64_t base = 5 * static_cast<uint64_t>(r.k);
    fecDecoder dec(r.k, r.p);
    // Everything but the lost ones and the last present shard, then the parity.
    int last = r.k - 1;
    while (r.lost.contains(last)) --last;
    for (int i = 0; i < r.k; ++i) {
      // The held-back shard counts as one more loss for now. For {0, 7} of 8 it is shard 6, so
      // three are missing and two parity shards cannot help yet.
      if (i == last || r.lost.contains(i)) continue;
      EXPECT_TRUE(dec.addDataAndRebuild(base + static_cast<uint64_t>(i), blk.data[i], kT0).empty());
    }
    for (int j = 0; j < r.parities; ++j) {
      EXPECT_TRUE(dec.addParity(blk.parity[j], kT0).packets.empty())
          << "one shard still missing besides the lost";
    }
    const auto rebuilt = dec.addDataAndRebuild(base + static_cast<uint64_t>(last), blk.data[last], kT0);
    ASSERT_EQ(rebuilt.size(), r.rebuilt);
    for (const recoveredPacket& p : rebuilt) {
      const int j = static_cast<int>(p.sequence - base);
      EXPECT_TRUE(r.lost.contains(j));
      EXPECT_EQ(p.payload, blk.data[j]);
    }
    EXPECT_EQ(dec.pendingBlocks(), r.rebuilt > 0 ? 0u : 1u) << "a rebuilt block is forgotten";
  }
  // With the parity in hand, the block's last shard is rebuilt as soon as the
  // others are there, even when it was only on its way (it then arrives as a
  // duplicate, which the reorder buffer drops).
  Block blk = makeBlock(4, 1, 0, 4);
  fecDecoder dec(4, 1);
  EXPECT_TRUE(dec.addParity(blk.parity[0], kT0).packets.empty());
  EXPECT_TRUE(dec.addDataAndRebuild(0, blk.data[0], kT0).empty());
  EXPECT_TRUE(dec.addDataAndRebuild(1, blk.data[1], kT0).empty());
  const auto early = dec.addDataAndRebuild(2, blk.data[2], kT0);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].sequence, 3u);
  EXPECT_EQ(early[0].payload, blk.data[3]);
}

TEST(FecDecoderTest, CompleteBlockIsForgottenAndDuplicatesKeepTheFirstCopy) {
  fecDecoder dec(2, 1);
  EXPECT_FALSE(dec.addData(0, Bytes{1, 2, 3}, kT0));
  // The repeated sequence must not count as the second shard, or the block would be taken as
  // complete with shard 1 still missing.
  EXPECT_FALSE(dec.addData(0, Bytes{9, 9, 9}, kT0));
  EXPECT_EQ(dec.pendingBlocks(), 1u);
  // True reports that this packet completed the block. With nothing left to rebuild, the block is
  // dropped at once.
  EXPECT_TRUE(dec.addData(1, Bytes{4}, kT0));
  EXPECT_EQ(dec.pendingBlocks(), 0u);

  // With 1 missing, the rebuild uses the first copy of shard 0.
  fecEncoder enc(2, 1);
  enc.push(2, Bytes{1, 2, 3});
  auto par = enc.push(3, Bytes{4});
  fecDecoder dec2(2, 1);
  dec2.addData(2, Bytes{1, 2, 3}, kT0);
  dec2.addData(2, Bytes{7, 7, 7}, kT0);
  auto res = dec2.addParity(par[0], kT0);
  ASSERT_EQ(res.packets.size(), 1u);
  // The parity starts with 0x01 ^ 0x04 = 0x05. The first copy gives 0x05 ^ 0x01 = 0x04; the later
  // copy would give 0x05 ^ 0x07 = 0x02.
  EXPECT_EQ(res.packets[0].payload, Bytes{4});
}

TEST(FecDecoderTest, MalformedParityIsRefusedWithoutTouchingBlocks) {
  Block blk = makeBlock(10, 1, 0, 2);
  const Bytes good = blk.parity[0];
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"empty", {}},
      {"ten bytes", Bytes(good.begin(), good.begin() + 10)},
      {"header without lengths", Bytes(good.begin(), good.begin() + 11)},
      {"lengths cut short", Bytes(good.begin(), good.begin() + 30)},
      {"class 1", with(0, 1)},
      {"k of 8", with(1, 8)},
      {"index 2", with(10, 2)},
      {"index 255", with(10, 255)},
  };
  // One decoder serves all cases, so a block opened by any refused shard would still be counted in
  // the cases after it.
  fecDecoder dec(10, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = dec.addParity(c.payload, kT0);
    EXPECT_FALSE(res.accepted);
    EXPECT_TRUE(res.packets.empty());
    EXPECT_EQ(dec.pendingBlocks(), 0u);
  }
  // Header and lengths only, no parity bytes: accepted (and nothing to rebuild).
  EXPECT_TRUE(dec.addParity(Bytes(good.begin(), good.begin() + 31), kT0).accepted);

  fecDecoder off(0, 0);
  EXPECT_FALSE(off.addParity(good, kT0).accepted);
  EXPECT_FALSE(off.addData(0, Bytes{1}, kT0));
  EXPECT_EQ(off.pendingBlocks(), 0u);
}

TEST(FecDecoderTest, BlockNumbersWhoseSequencesWouldWrapAreRefused) {
  // 2:2 rebuilds a block from its two parity shards alone, so the block number
  // in the header decides the rebuilt sequence numbers B k and B k + 1.
  const Block made = makeBlock(2, 2, 7, 3);
  // This is 2^63 - 1. Its own sequences, 2^64 - 2 and 2^64 - 1, still fit, but the end of the
  // block, (top + 1) * 2, wraps to 0, and the block is refused. For top - 1 that end is 2^64 - 2,
  // which fits.
  const uint64_t top = UINT64_MAX / 2;
  const struct {
    uint64_t block;
    bool accepted;
  } cases[] = {{top + 1, false}, {top, false}, {UINT64_MAX, false}, {top - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    fecDecoder dec(2, 2);
    std::vector<recoveredPacket> rebuilt;
    // The shard is taken by value, so writing the block number leaves made.parity intact for the
    // next case. The parity bytes depend only on the data and stay valid under any number.
    for (Bytes shard : made.parity) {
      putU64(shard.data() + 2, c.block);
      auto res = dec.addParity(shard, kT0);
      EXPECT_EQ(res.accepted, c.accepted);
      rebuilt.insert(rebuilt.end(), res.packets.begin(), res.packets.end());
    }
    EXPECT_EQ(dec.pendingBlocks(), 0u);
    if (!c.accepted) {
      EXPECT_TRUE(rebuilt.empty());
      continue;
    }
    ASSERT_EQ(rebuilt.size(), 2u);
    EXPECT_EQ(rebuilt[0].sequence, c.block * 2);
    EXPECT_EQ(rebuilt[1].sequence, c.block * 2 + 1);
    EXPECT_EQ(rebuilt[0].payload, made.data[0]);
    EXPECT_EQ(rebuilt[1].payload, made.data[1]);
  }
}

TEST(FecDecoderTest, ZeroLengthsInTheHeaderRebuildNothing) {
  fecDecoder dec(2, 1);
  // Only shard 1 is missing and parity 0 follows, so the zero length is all that stands between
  // this block and a rebuilt packet.
  dec.addData(0, Bytes{1, 2}, kT0);
  Bytes par{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // both lengths 0
  auto res = dec.addParity(par, kT0);
  EXPECT_TRUE(res.accepted);
  EXPECT_TRUE(res.packets.empty());
}

TEST(FecDecoderTest, BlocksExpireAfterTwoSecondsWhenAnotherIsCreated) {
  Block b0 = makeBlock(4, 1, 0, 3);
  fecDecoder dec(4, 1);
  dec.addData(0, b0.data[0], kT0);
  dec.addData(1, b0.data[1], kT0);
  dec.addData(2, b0.data[2], kT0);
  // Exactly 2 s later the old block is kept; more than 2 s later it goes.
  dec.addData(4, Bytes{1}, kT0 + 2s);
  EXPECT_EQ(dec.pendingBlocks(), 2u);
  dec.addData(8, Bytes{1}, kT0 + 2s + 1ms);
  EXPECT_EQ(dec.pendingBlocks(), 2u);  // block 0 gone, blocks 1 and 2 held
  // Its parity now starts a fresh block of the same number: nothing to rebuild.
  auto res = dec.addParity(b0.parity[0], kT0 + 2s + 2ms);
  EXPECT_TRUE(res.accepted);
  EXPECT_TRUE(res.packets.empty());
  EXPECT_EQ(dec.pendingBlocks(), 3u);
  // Finding an existing block never expires others.
  dec.addData(9, Bytes{1}, kT0 + 10s);
  // Sequence 9 falls into block 2, which is already held. No block is created, so even those 8 s
  // old or nearly so stay.
  EXPECT_EQ(dec.pendingBlocks(), 3u);
  // Sequence 400 opens block 100, and that creation clears the three old blocks, leaving only the
  // new one.
  dec.addData(400, Bytes{1}, kT0 + 10s);
  EXPECT_EQ(dec.pendingBlocks(), 1u);
}

TEST(FecDecoderTest, ManyBlocksInFlightAllRebuild) {
  // Interleaved blocks on a stream with one loss per block, received out of order.
  constexpr int kK = 10;
  fecEncoder enc(kK, 1);
  fecDecoder dec(kK, 1);
  std::mt19937 rng(77);
  std::vector<Bytes> sent;
  std::vector<Bytes> parity;
  for (uint64_t s = 0; s < 200; ++s) {
    Bytes pkt(40 + rng() % 1200);
    for (auto& x : pkt) x = static_cast<uint8_t>(rng());
    sent.push_back(pkt);
    for (auto& p : enc.push(s, pkt)) parity.push_back(p);
  }
  ASSERT_EQ(parity.size(), 20u);
  std::map<uint64_t, Bytes> got;
  for (uint64_t s = 0; s < 200; ++s) {
    // Block 0 loses position 0, block 1 loses position 1 (sequence 11), and block 10 starts again
    // at position 0 (sequence 100).
    if (s % kK == (s / kK) % kK) continue;  // lose a different position per block
    dec.addData(s, sent[s], kT0);
    got[s] = sent[s];
  }
  std::shuffle(parity.begin(), parity.end(), rng);
  for (auto& p : parity) {
    // Parity starts only after all the data, so 20 blocks are open at once and the block number in
    // each shuffled shard must pick the right one. The 100 ms delay stays well inside the
    // two-second expiry.
    for (auto& r : dec.addParity(p, kT0 + 100ms).packets) got[r.sequence] = r.payload;
  }
  ASSERT_EQ(got.size(), 200u);
  for (uint64_t s = 0; s < 200; ++s) EXPECT_EQ(got[s], sent[s]) << s;
  EXPECT_EQ(dec.pendingBlocks(), 0u);
}

}  // namespace
}  // namespace korvane
