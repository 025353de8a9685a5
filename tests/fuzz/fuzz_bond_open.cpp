// Opening arbitrary datagrams on a channel, and the replay window against a
// plain model on arbitrary counter sequences. The first input byte picks the
// harness.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "bond/channel.h"
#include "common/byte_order.h"

using namespace korvane;

namespace {

std::shared_ptr<channel> makeChannel() {
  std::array<uint8_t, 32> sendKey{}, recvKey{};
  sendKey.fill(0x22);
  recvKey.fill(0x11);
  return newChannel(sendKey, recvKey).value();
}

void openDatagram(const uint8_t* data, size_t size) {
  static std::shared_ptr<channel> ch = makeChannel();
  std::vector<uint8_t> packet(data, data + size);
  auto opened = ch->open(packet);
  // Nobody can forge a tag; an accepted packet means the check is broken.
  if (opened) std::abort();
  auto inPlace = ch->openInPlace(packet);
  if (inPlace) std::abort();
  std::array<uint8_t, 64> small{};
  if (ch->openInto(std::vector<uint8_t>(data, data + size), small)) std::abort();
}

void replayModel(const uint8_t* data, size_t size) {
  ReplayWindow window;
  std::set<uint64_t> seen;
  uint64_t highest = 0;
  bool any = false;
  // Far from both ends of the counter range: the window's arithmetic assumes
  // counters never wrap, and no input here is long enough to reach 0 or 2^64
  // from 2^40 in steps of at most 32768.
  uint64_t cursor = uint64_t{1} << 40;
  // Each 2-byte step moves the counter by a signed amount, so sequences stay
  // near each other and reach every shift width.
  for (size_t i = 0; i + 2 <= size; i += 2) {
    int16_t step = static_cast<int16_t>(getU16(data + i));
    cursor += static_cast<uint64_t>(static_cast<int64_t>(step));
    const uint64_t c = cursor;
    const bool want = (any && c + 4095 <= highest) ? false : seen.insert(c).second;
    if (window.replayAccept(c) != want) std::abort();
    if (want && (!any || c > highest)) {
      highest = c;
      any = true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    replayModel(data + 1, size - 1);
  } else {
    openDatagram(data + 1, size - 1);
  }
  return 0;
}
