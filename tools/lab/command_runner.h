// Runs a program with an argument list (no shell), captures its output and
// enforces a deadline. Used for `ip`, which owns the namespace plumbing.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvane::lab {

struct CommandOutput {
  int exitCode = -1;  // -1 when killed at the deadline or by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH) and waits for it, at most `deadline`; a
// program still running then is killed. Fails only when it cannot start.
Result<CommandOutput> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(12));

// runCommand that also fails on a non-zero exit, with the command and its
// standard error in the text.
Result<std::string> runChecked(const std::vector<std::string>& argv,
                               std::chrono::milliseconds deadline = std::chrono::seconds(12));

// `ip -n <ns> <args...>` through runChecked.
Result<std::string> ipIn(const std::string& ns, const std::vector<std::string>& args);

}  // namespace korvane::lab
