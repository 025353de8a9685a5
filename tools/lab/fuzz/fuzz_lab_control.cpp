// Control requests reach the emulator over its socket: any line must either
// parse into a valid request or be refused, and an accepted request must keep
// every shape within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control_protocol.h"
#include "link_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::lab;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<LinkShape> shapes(3);
  auto request = parseControlRequest(line, static_cast<int>(shapes.size()));
  if (!request) return 0;
  if (request->kind != ControlRequest::Kind::kSet) return 0;
  if (!applySetRequest(*request, shapes)) std::abort();  // parse already validated it
  for (const auto& shape : shapes) {
    if (!(shape.rateMbit >= 0 && shape.rateMbit <= kMaxRateMbit && shape.delayMs >= 0 &&
          shape.delayMs <= kMaxDelayMs && shape.jitterMs >= 0 && shape.jitterMs <= kMaxDelayMs &&
          shape.lossPct >= 0 && shape.lossPct <= 100)) {
      std::abort();
    }
    // The formatted shape must read back to itself.
    LinkShape back;
    auto text = formatShape(shape);
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == ' ') {
        words.emplace_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    if (!applyAssignments(back, words) || !(back == shape)) std::abort();
  }
  return 0;
}
