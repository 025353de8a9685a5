// The segment coalescer on arbitrary packets (the input is cut into packets by
// two-byte length prefixes): whatever it joins, cutting each written frame
// again gives back exactly the packets it was given, in order.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/tun_coalescer.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> in;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t length = (size_t{data[at]} << 8 | data[at + 1]) % 1600;
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    // The relay never hands over an empty packet (nor one under 20 bytes).
    if (take > 0) in.emplace_back(data + at, data + at + take);
    at += take;
  }
  std::vector<std::vector<uint8_t>> out;
  segmentCoalescer coalescer;
  const segmentCoalescer::sink sink = [&](std::span<const uint8_t> header, std::span<const uint8_t> packet) {
    if (header.size() != kVnetHeaderSize || packet.size() > 65535) std::abort();
    std::vector<uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), packet.begin(), packet.end());
    offloadSplitter splitter;
    if (!splitter.start(frame)) std::abort();
    std::vector<uint8_t> buffer(2048);
    while (size_t n = splitter.next(buffer)) out.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(n));
  };
  for (const auto& packet : in) coalescer.add(packet, sink);
  coalescer.flush(sink);
  if (out != in) std::abort();
  return 0;
}
