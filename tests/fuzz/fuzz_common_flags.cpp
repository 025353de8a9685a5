// Command-line parser on arbitrary argument lists (NUL-separated in the input).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/flag_set.h"

// Splits the input into arguments and parses them against a string, an integer and a boolean flag;
// no result is checked, so only a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // Runs even without a closing NUL: "a\0" gives "a" and "", and empty input gives one empty
  // argument.
  args.push_back(current);

  std::string s;
  int64_t n = 0;
  bool b = false;
  korvane::FlagSet set("fuzz");
  set.addString("server", &s, "", "server");
  set.addInt("port", &n, 47823, "port");
  set.addBool("auto", &b, false, "auto");
  set.parse(args);
  (void)set.usage();
  return 0;
}
