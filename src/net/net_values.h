// Checks for values that are placed into system commands: only what passes
// these is ever put on a command line.
#pragma once

#include <string_view>

namespace korvane {

// A dotted IPv4 address in its canonical text ("10.77.0.2"): four decimal
// parts 0..255 without leading zeros.
bool isIPv4Text(std::string_view text);

// A Linux interface name: 1..15 bytes, none of them white space, '/' or ':',
// not "." or "..", and not starting with '-' (which a tool would read as an option).
bool isInterfaceName(std::string_view name);

}  // namespace korvane
