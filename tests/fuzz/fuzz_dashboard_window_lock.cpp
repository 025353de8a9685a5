// The browser profile's singleton lock target and the PATH search: both come
// from outside the program (a file in the user's profile, the environment).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dashboard/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  const std::string_view first = input.substr(0, split);
  const std::string_view second = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const int pid = korvane::parseSingletonLock(first, second);
  if (pid < 0) __builtin_trap();

  auto found = korvane::findOnPath(second, first, [&](const std::string& candidate) {
    // Every candidate is an absolute path ending in the searched name.
    if (candidate.empty() || candidate.front() != '/') __builtin_trap();
    if (candidate.size() < second.size() || candidate.compare(candidate.size() - second.size(), second.size(), second) != 0) {
      __builtin_trap();
    }
    return candidate.size() % 3 == 0;
  });
  if (found && found->find('/') == std::string::npos) __builtin_trap();
  return 0;
}
