// The FEC decoder on arbitrary input. The first byte picks the harness:
//  - even: a script of addData / addParity / clock steps with arbitrary bytes,
//    checking that nothing rebuilt is longer than the shard lengths allow and
//    that rebuilt sequences belong to the parity's block;
//  - odd: a round trip: the input is cut into one block of packets, some are
//    lost, and whatever the decoder rebuilds must equal what was sent.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bond/fec.h"
#include "common/byte_order.h"

using namespace korvane;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool take(size_t k) const { return n >= k; }
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::vector<uint8_t> bytes(size_t k) {
    k = std::min(k, n);
    std::vector<uint8_t> out(p, p + k);
    p += k;
    n -= k;
    return out;
  }
};

void script(Reader in) {
  const uint8_t cfg = in.u8();
  const int k = 2 + cfg % 15;
  const int p = 1 + (cfg >> 4) % 2;
  fecDecoder dec(k, p);
  SteadyTime now = SteadyTime{} + std::chrono::seconds(100);
  while (in.take(1)) {
    const uint8_t op = in.u8();
    switch (op % 3) {
      case 0: {
        const uint64_t seq = in.u8() | uint64_t{in.u8()} << 8;
        const auto data = in.bytes(in.u8());
        dec.addData(seq, data, now);
        break;
      }
      case 1: {
        const size_t len = in.u8() | size_t{in.u8()} << 8;
        auto payload = in.bytes(len);
        // Give most payloads a valid prefix so the rebuild runs.
        if (payload.size() >= 2 && (op & 0x80)) {
          payload[0] = 0;
          payload[1] = static_cast<uint8_t>(k);
          if (payload.size() > 10) payload[10] &= 1;
        }
        const auto res = dec.addParity(payload, now);
        if (!res.accepted && !res.packets.empty()) std::abort();
        if (res.packets.size() > static_cast<size_t>(p)) std::abort();
        for (const auto& r : res.packets) {
          const uint64_t block = getU64(&payload[2]);
          if (r.sequence / static_cast<uint64_t>(k) != block) std::abort();
          const size_t j = r.sequence % static_cast<uint64_t>(k);
          if (r.payload.size() != getU16(&payload[11 + 2 * j]) || r.payload.empty()) std::abort();
        }
        break;
      }
      case 2:
        now += std::chrono::milliseconds(in.u8() * 20);
        break;
    }
  }
}

void roundTrip(Reader in) {
  const uint8_t cfg = in.u8();
  const int k = 2 + cfg % 15;
  const int p = 1 + (cfg >> 4) % 2;
  const uint32_t lostMask = in.u8() | uint32_t{in.u8()} << 8;
  const uint64_t block = in.u8();
  fecEncoder enc(k, p);
  fecDecoder dec(k, p);
  const SteadyTime now = SteadyTime{} + std::chrono::seconds(100);
  std::vector<std::vector<uint8_t>> sent;
  std::vector<std::vector<uint8_t>> parity;
  for (int j = 0; j < k; ++j) {
    auto pkt = in.bytes(in.u8() % 64 + 1);
    if (pkt.empty()) pkt.push_back(0);
    sent.push_back(pkt);
    for (auto& s : enc.push(block * static_cast<uint64_t>(k) + static_cast<uint64_t>(j), pkt)) parity.push_back(s);
  }
  if (parity.size() != static_cast<size_t>(p)) std::abort();
  int lost = 0;
  for (int j = 0; j < k; ++j) {
    if (lostMask >> j & 1) {
      ++lost;
      continue;
    }
    dec.addData(block * static_cast<uint64_t>(k) + static_cast<uint64_t>(j), sent[j], now);
  }
  size_t rebuilt = 0;
  for (const auto& s : parity) {
    const auto res = dec.addParity(s, now);
    if (!res.accepted) std::abort();
    for (const auto& r : res.packets) {
      const size_t j = r.sequence - block * static_cast<uint64_t>(k);
      if (j >= static_cast<size_t>(k) || r.payload != sent[j]) std::abort();
      // With k = p a block that completed and was forgotten is rebuilt again
      // from its parity alone: a correct duplicate, which the reorder buffer drops.
      if (lostMask >> j & 1) ++rebuilt;
    }
  }
  // Up to p losses must all come back.
  if (lost > 0 && lost <= p && rebuilt != static_cast<size_t>(lost)) std::abort();
  if (lost > p && rebuilt != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  if (data[0] & 1) {
    roundTrip(in);
  } else {
    script(in);
  }
  return 0;
}
