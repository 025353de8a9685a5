// CommandRunner: runs a system program with an argument list (never through a
// shell), captures its output and kills it at a deadline. The address, MTU and
// route changes and the adapter scan go through it; tests use
// tests/testing/fake_command_runner.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane {

inline constexpr std::chrono::seconds kCommandDeadline{12};
// Output kept of one run; what a runaway child writes beyond it is read and
// dropped, so the child is never blocked on a full pipe.
inline constexpr size_t kCommandOutputLimit = 1 << 20;
inline constexpr std::string_view kOutputCutMark = "\n[output cut]";

struct CommandOptions {
  std::chrono::milliseconds deadline = kCommandDeadline;
  // Standard error joins standard output in the captured text; when false it
  // is discarded.
  bool captureStderr = true;
  // At most this many bytes of output are kept; when more came, the kept
  // text ends with kOutputCutMark.
  size_t outputLimit = kCommandOutputLimit;
};

// Thread-safety: implementations allow calls from several tasks at once; each
// call blocks its caller until the child exits or the deadline killed it.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Returns the captured output when the program exits with 0. Otherwise the
  // error "<program> [<args joined by spaces>]: <failure> (<output>)", where the
  // failure is "exit status N", "signal: killed" (the deadline) or why it could
  // not start.
  virtual Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                                  const CommandOptions& options = {}) = 0;
};

// The runner of this system (posix_spawn on Linux); lives for the process.
CommandRunner& systemCommandRunner();

// "%s %v: %v (%s)" of a failed run.
Error commandError(std::string_view program, const std::vector<std::string>& args, std::string_view failure,
                   std::string_view output);

}  // namespace korvane
