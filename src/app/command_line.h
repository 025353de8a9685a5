// The client's command line: its 16 flags, the links built from -paths, the
// masked argument list for the boot log line and the version line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/config_model.h"

namespace korvane {

struct CommandLine {
  std::string server;
  int64_t port = 47823;
  std::string psk;
  int64_t slot = 2;
  std::string paths;
  bool probe = false;
  int64_t loop = 0;
  int64_t drop = 0;
  std::string fec = "10:1";
  bool selftest = false;
  int64_t uiPort = 7717;
  std::string mode;
  bool autoConnect = false;
  bool noElevate = false;
  bool noBrowser = false;
  bool version = false;
  // Whether -mode appeared on the command line (the elevation rule asks).
  bool modeGiven = false;
};

struct ParsedCommandLine {
  enum class Outcome { kOk, kHelp, kError } outcome = Outcome::kOk;
  CommandLine flags;
  std::string error;  // kError: the parser's message
  std::string usage;  // kHelp and kError: the usage text
};

// Parses the arguments after the program path.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The links given by -paths: split at ",", trimmed, empty pieces skipped; the
// piece at position i becomes link ID i+1 named "Link <i+1>" with priority i.
std::vector<PathConfig> pathsFromFlag(const std::string& value);

// The argument list for the boot line, "[a b c]", with any -psk value masked.
std::string maskedArgumentList(const std::vector<std::string>& args);
inline constexpr const char* kPskMask = "********";

// "KorVane Cloud 3.2.0 (protocol v2, linux/amd64)\n"
std::string versionLine();

// Lays the flags over a loaded configuration, each only under its condition.
void overlayFlags(const CommandLine& flags, Config& config);

}  // namespace korvane
