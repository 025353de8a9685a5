// Link parity on arbitrary input. The first byte picks the harness:
//  - even: a script of noteData / addParity / clock steps with arbitrary
//    bytes, checking that a rebuilt packet is a member the parity names and
//    no longer than a member may be;
//  - odd: a round trip: the input is cut into packets sent on one link, some
//    lost, and whatever the decoder rebuilds must equal what was sent.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "bond/link_parity.h"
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
  linkParityDecoder dec;
  SteadyTime now = SteadyTime{} + std::chrono::seconds(100);
  while (in.take(1)) {
    const uint8_t op = in.u8();
    switch (op % 3) {
      case 0: {
        const int link = in.u8() % 10;
        const uint64_t seq = in.u8() | uint64_t{in.u8()} << 8;
        const auto data = in.bytes(in.u8() * 8);
        dec.noteData(link, seq, data, now);
        break;
      }
      case 1: {
        const auto payload = in.bytes(in.u8() * 8);
        const auto rebuilt = dec.addParity(payload, now);
        if (!rebuilt) break;
        // Accepted: the header is whole, and the rebuilt number is a member.
        if (payload.size() < kLinkParityHeader) std::abort();
        const uint64_t first = getU64(payload.data() + 1);
        const uint64_t members = getU64(payload.data() + 9);
        const uint64_t offset = rebuilt->sequence - first;
        if (rebuilt->sequence < first || offset >= kLinkParitySpan || ((members >> offset) & 1) == 0) std::abort();
        if (rebuilt->payload.size() > kLinkParityMaxPacket) std::abort();
        break;
      }
      default:
        now += std::chrono::milliseconds(in.u8() * 40);
        break;
    }
  }
}

void roundTrip(Reader in) {
  const SteadyTime now = SteadyTime{} + std::chrono::seconds(100);
  linkParityEncoder enc;
  linkParityDecoder dec;
  enc.enable(1, now + kLinkParityHold);
  std::map<uint64_t, std::vector<uint8_t>> sent;
  std::vector<uint8_t> parity;
  // A first packet and its parity start the receiver's keep.
  const std::vector<uint8_t> opening{1, 2, 3};
  enc.push(1, 0, opening, now, parity);
  dec.noteData(1, 0, opening, now);
  if (enc.flush(1, parity)) dec.addParity(parity, now);
  uint64_t seq = 1;
  const auto check = [&](const std::vector<uint8_t>& payload) {
    const auto rebuilt = dec.addParity(payload, now);
    if (!rebuilt) return;
    const auto it = sent.find(rebuilt->sequence);
    if (it == sent.end() || it->second != rebuilt->payload) std::abort();
  };
  while (in.take(2)) {
    const uint8_t step = in.u8();
    const bool lost = (step & 1) != 0;
    seq += 1 + (step >> 1) % 9;  // the link's share of a striped flow
    const auto packet = in.bytes(in.u8() * 6);
    sent[seq] = packet;
    const bool due = enc.push(1, seq, packet, now, parity);
    if (!lost) dec.noteData(1, seq, packet, now);
    if (due) check(parity);
  }
  if (enc.flush(1, parity)) check(parity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in{data + 1, size - 1};
  if (data[0] % 2 == 0) {
    script(in);
  } else {
    roundTrip(in);
  }
  return 0;
}
