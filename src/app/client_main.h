// The client's entry point behind main(): command line, diagnostic-mode
// dispatch and the desktop start-up sequence.
#pragma once

#include <string>
#include <vector>

namespace korvane {

// Runs the client with the arguments after the program path and returns the
// process exit code.
int runClient(const std::vector<std::string>& args);

}  // namespace korvane
