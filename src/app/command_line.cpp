/*
 * Declares the client's flags, parses them, and derives the links, the log-safe argument list and
 * the final configuration from them. Parsing writes straight into the returned CommandLine, and
 * overlayFlags later lays those values over the loaded configuration. As that step recognises an
 * unused flag by its default value, the defaults here, in CommandLine and in overlayFlags must
 * agree.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include "common/flag_set.h"
#include "common/strings.h"
#include "common/version.h"

namespace korvane {

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine parsed;
  // The flag set keeps pointers into parsed, so parsed must stay in place until set.parse has run.
  CommandLine& f = parsed.flags;
  FlagSet set("korvane");
  set.addString("server", &f.server, "", "VPS server IP address");
  // If this default changed here alone, overlayFlags would take the untouched flag for a user's
  // choice and overwrite the saved port. The same holds for -slot and its 2.
  set.addInt("port", &f.port, 47823, "server UDP port");
  set.addString("psk", &f.psk, "", "PSK (must match the server)");
  set.addInt("slot", &f.slot, 2, "client slot 2-32");
  set.addString("paths", &f.paths, "", "comma separated local adapter IPs");
  set.addBool("probe", &f.probe, false, "test the server connection without TUN, then exit");
  set.addInt("loop", &f.loop, 0, "round-trip DATA test against a --echo server (packet count)");
  set.addInt("drop", &f.drop, 0, "simulated loss: drop every Nth packet during -loop");
  set.addString("fec", &f.fec, "10:1", "FEC for -loop test: 10:1, 8:2, off");
  set.addBool("selftest", &f.selftest, false, "run internal self-tests (no network)");
  set.addInt("ui-port", &f.uiPort, 7717, "local dashboard port");
  set.addString("mode", &f.mode, "", "startup mode: bond (TUN) or proxy");
  set.addBool("auto", &f.autoConnect, false, "connect automatically when the app starts");
  set.addBool("no-elevate", &f.noElevate, false, "do not request administrator rights");
  set.addBool("no-browser", &f.noBrowser, false, "do not open the dashboard window");
  set.addBool("version", &f.version, false, "show version");

  switch (set.parse(args)) {
    case FlagSet::Outcome::kOk:
      parsed.outcome = ParsedCommandLine::Outcome::kOk;
      // The mode string alone cannot tell a missing -mode from one given with an empty value, so
      // the parser is asked.
      f.modeGiven = set.isSet("mode");
      break;
    case FlagSet::Outcome::kHelp:
      parsed.outcome = ParsedCommandLine::Outcome::kHelp;
      parsed.usage = set.usage();
      break;
    case FlagSet::Outcome::kError:
      parsed.outcome = ParsedCommandLine::Outcome::kError;
      parsed.error = set.error();
      parsed.usage = set.usage();
      break;
  }
  return parsed;
}

std::vector<PathConfig> pathsFromFlag(const std::string& value) {
  std::vector<PathConfig> links;
  auto pieces = splitString(value, ',');
  // The index counts skipped pieces too: "a, ,b" gives a the ID 1 and priority 0, and b the ID 3
  // and priority 2.
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view ip = trimSpace(pieces[i]);
    if (ip.empty()) continue;
    PathConfig link;
    link.ID = static_cast<int64_t>(i) + 1;
    link.Name = fmt::format("Link {}", i + 1);
    link.Kind = "lan";
    link.LocalIP = std::string(ip);
    link.Enabled = true;
    link.Priority = static_cast<int64_t>(i);
    links.push_back(std::move(link));
  }
  return links;
}

std::string maskedArgumentList(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  bool maskNext = false;
  for (const std::string& arg : args) {
    // Whatever follows a bare -psk is masked, even if it looks like another flag. A -psk at the
    // end of the list leaves nothing to mask.
    if (maskNext) {
      shown.emplace_back(kPskMask);
      maskNext = false;
      continue;
    }
    if (arg == "-psk" || arg == "--psk") {
      shown.push_back(arg);
      maskNext = true;
    } else if (arg.starts_with("-psk=") || arg.starts_with("--psk=")) {
      // Cuts at the first '=', so a key that itself contains '=' is hidden whole: -psk=a=b becomes
      // -psk= and the mask.
      shown.push_back(arg.substr(0, arg.find('=') + 1) + kPskMask);
    } else {
      shown.push_back(arg);
    }
  }
  return goList(shown);
}

std::string versionLine() {
  return fmt::format("KorVane Cloud {} (protocol v{}, {}/{})\n", kClientVersion, kProtocolVersion,
                     kBuildOS, kBuildArch);
}

// A flag equal to its default or empty leaves the saved setting alone: with a saved port of 5000,
// -port 47823 still yields 5000. In the same way -auto can switch AutoConnect on, but no value of
// it switches a saved one off.
void overlayFlags(const CommandLine& flags, Config& config) {
  if (!flags.server.empty()) config.Server = flags.server;
  if (!flags.psk.empty()) config.PSK = flags.psk;
  if (flags.port != 47823) config.Port = flags.port;
  if (flags.slot != 2) config.Slot = flags.slot;
  // Replaces the whole saved link list; nothing is merged.
  if (!flags.paths.empty()) config.Paths = pathsFromFlag(flags.paths);
  if (!flags.mode.empty()) config.Mode = flags.mode;
  if (flags.autoConnect) config.AutoConnect = true;
}

}  // namespace korvane
