// The tunnel device's offload splitter on arbitrary frames: every packet it
// hands out fits the buffer, and every cut segment carries a valid IPv4
// header checksum and the length it claims.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/tun_offload.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  offloadSplitter splitter;
  const std::span<const uint8_t> frame(data, size);
  if (!splitter.start(frame)) return 0;
  const bool cuts = (data[1] & 0x7f) == vnetHeader::kGsoTcp4;
  std::vector<uint8_t> out(1500);
  size_t handed = 0;
  while (size_t n = splitter.next(out)) {
    if (n > out.size() || ++handed > 65536) std::abort();
    if (cuts) {
      const size_t ipLength = size_t{out[0] & 0x0fu} * 4;
      if (((size_t{out[2]} << 8) | out[3]) != n) std::abort();
      if (foldChecksum(onesComplementAdd(0, {out.data(), ipLength})) != 0xffff) std::abort();
    }
  }
  return 0;
}
