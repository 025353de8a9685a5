/*
 * Builds the error text of a failed command from its program, arguments, failure and captured
 * output.
 */
#include "net/command_runner.h"

#include <fmt/format.h>
#include "common/strings.h"

namespace korvane {

Error commandError(std::string_view program, const std::vector<std::string>& args, std::string_view failure,
                   std::string_view output) {
  return Error(fmt::format("{} {}: {} ({})", program, goList(args), failure, output));
}

}  // namespace korvane
