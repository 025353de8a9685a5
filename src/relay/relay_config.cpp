/*
 * Turns the command line and one environment variable into a checked relayConfig, or into help,
 * version or error text for main to print. Flags are parsed into locals and config fields first,
 * then checked one after another, and the first problem found ends the work. The key is read last,
 * from exactly one source, so a mistake elsewhere is reported before the key file is opened. The
 * action becomes run only after every check has passed.
 */
#include "relay/relay_config.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "bond/fec.h"
#include "common/datagram_socket.h"
#include "common/flag_set.h"
#include "common/version.h"
#include "relay/metrics_address.h"

namespace korvane {

// Reads the file as raw bytes and drops a single line ending, so "abc\n\n" yields "abc\n" and
// other whitespace stays part of the key. An empty file gives an empty string, which the caller
// refuses.
Result<std::string> readPskFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failf("psk file {}: cannot be read", path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string psk = buffer.str();
  // The two-byte ending is tested first because it also ends in "\n"; the other order would leave
  // a "\r" in the key.
  if (psk.ends_with("\r\n")) {
    psk.resize(psk.size() - 2);
  } else if (psk.ends_with("\n")) {
    psk.pop_back();
  }
  return psk;
}

// Returns data and parity counts, with 0:0 for off; main reads a zero fecK as off in its start
// line.
Result<std::pair<int, int>> parseRelayFec(const std::string& text) {
  if (text == "off") return std::pair{0, 0};
  int k = 0, p = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto [colon, e1] = std::from_chars(begin, end, k);
  if (e1 == std::errc() && colon < end && *colon == ':') {
    // Parsing must use up the whole text: "10:1" gives 10 and 1, while "10:1x" stops before the
    // end and is refused. The permitted range is left to fecValid.
    auto [last, e2] = std::from_chars(colon + 1, end, p);
    if (e2 == std::errc() && last == end && fecValid(k, p)) return std::pair{k, p};
  }
  return failf("-fec {}: must be off or k:p with k 2..16 and p 1..2", text);
}

namespace {

bool validSubnet(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  // The port is a filler; only the address part is being checked here.
  if (!UdpAddress::fromIp(text.substr(0, slash), 0)) return false;
  int bits = -1;
  auto tail = std::string_view(text).substr(slash + 1);
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), bits);
  return ec == std::errc() && end == tail.data() + tail.size() && bits >= 8 && bits <= 30;
}

}  // namespace

relayCommandLine parseRelayCommandLine(const std::vector<std::string>& args,
                                       const std::function<const char*(const char*)>& env) {
  relayCommandLine out;
  relayConfig& c = out.config;
  std::string pskFlag, pskFile, mode, fec, noticeVersion;
  // Numbers are held in 64 bits and range-checked before they are narrowed to int, so a huge value
  // is refused instead of wrapping into a valid one.
  int64_t port = 0, minSlot = 0, maxSlot = 0, readers = 0, maxSkew = 0;
  bool version = false;

  FlagSet flags("korvane-relay");
  flags.addString("listen", &c.listen, "0.0.0.0", "local IPv4 address to listen on");
  flags.addInt("port", &port, kRelayDefaultPort, "UDP port (0 lets the system choose; the log names it)");
  flags.addString("psk-file", &pskFile, "", "file holding the pre-shared key (one trailing newline is ignored)");
  flags.addString("psk", &pskFlag, "",
                  std::string("pre-shared key (visible in the process list; prefer -psk-file or ") + kRelayPskEnv + ")");
  flags.addInt("min-slot", &minSlot, 2, "lowest client slot accepted");
  flags.addInt("max-slot", &maxSlot, 32, "highest client slot accepted");
  flags.addString("notice-version", &noticeVersion, kClientVersion, "client version announced in the notice");
  flags.addString("update-url", &c.updateURL, "", "update page announced in the notice");
  flags.addString("notice-message", &c.noticeMessage, "", "message announced in the notice");
  flags.addString("mode", &mode, "echo", "echo (return every packet to its client) or tun");
  flags.addString("tun-name", &c.tunName, "korvane0", "TUN device name (tun mode)");
  flags.addString("tun-subnet", &c.tunSubnet, "10.77.0.0/24", "client subnet routed through the TUN device (tun mode)");
  flags.addString("fec", &fec, "10:1", "FEC for ordered traffic to clients: off, 10:1, 8:2, ... (match the clients)");
  flags.addString("log", &c.logPath, "", "log file (appended); standard error when empty");
  flags.addInt("readers", &readers, 1,
               "receiving threads (1..16); with more than one, packets of one client may be handled out of order");
  flags.addInt("max-clock-skew", &maxSkew, kRelayDefaultClockSkewSeconds,
               "seconds a client's clock may differ from the relay's (1..86400); a refused hello is logged");
  flags.addString("metrics", &c.metrics, "",
                  "serve the counters in the Prometheus text format at http://ADDRESS/metrics (e.g. 127.0.0.1:9477)");
  flags.addBool("metrics-public", &c.metricsPublic, false, "allow -metrics on an address other than loopback");
  flags.addBool("version", &version, false, "print the version and exit");

  switch (flags.parse(args)) {
    case FlagSet::Outcome::kHelp:
      out.what = relayCommandLine::action::help;
      out.message = flags.usage();
      return out;
    case FlagSet::Outcome::kError:
      out.message = flags.error();
      return out;
    case FlagSet::Outcome::kOk:
      break;
  }
  // Comes before the checks on values, so -version works without a key.
  if (version) {
    out.what = relayCommandLine::action::version;
    return out;
  }
  // Returns a copy of the result, so a check can report and leave in one statement. The config
  // inside may be half filled; main uses it for the run action alone.
  auto error = [&](std::string text) {
    out.what = relayCommandLine::action::error;
    out.message = std::move(text);
    return out;
  };
  if (!flags.rest().empty()) return error("unexpected argument: " + flags.rest().front());
  if (!UdpAddress::fromIp(c.listen, 0)) return error("-listen " + c.listen + ": not an IPv4 address");
  if (port < 0 || port > 65535) return error("-port must be 0-65535");
  c.port = static_cast<int>(port);
  // The slot is the last byte of the client's tunnel address. With the default subnet, 1 is the
  // relay itself and 255 the broadcast address, which leaves 2 to 254.
  if (minSlot < 2 || maxSlot > 254 || minSlot > maxSlot) {
    return error("slots must satisfy 2 <= -min-slot <= -max-slot <= 254");
  }
  c.minSlot = static_cast<int>(minSlot);
  c.maxSlot = static_cast<int>(maxSlot);
  if (readers < 1 || readers > 16) return error("-readers must be 1-16");
  c.readers = static_cast<int>(readers);
  if (maxSkew < 1 || maxSkew > 86400) return error("-max-clock-skew must be 1-86400 seconds");
  c.maxClockSkewSeconds = maxSkew;
  if (!c.metrics.empty()) {
    if (auto at = parseMetricsAddress(c.metrics, c.metricsPublic); !at) return error(at.error().text());
  }

  if (mode == "echo") {
    c.mode = relayMode::echo;
  } else if (mode == "tun") {
    c.mode = relayMode::tun;
  } else {
    return error("-mode must be echo or tun");
  }
  // The tun settings are checked in echo mode too, so a bad value shows up before the mode is
  // switched.
  if (!validSubnet(c.tunSubnet)) return error("-tun-subnet " + c.tunSubnet + ": expected a.b.c.d/bits");
  // Linux keeps interface names in 16 bytes including the ending zero, hence 15. A slash is not
  // allowed in them.
  if (c.tunName.empty() || c.tunName.size() > 15 || c.tunName.find('/') != std::string::npos) {
    return error("-tun-name must be 1-15 characters without '/'");
  }
  auto fecPair = parseRelayFec(fec);
  if (!fecPair) return error(fecPair.error().text());
  c.fecK = fecPair->first;
  c.fecP = fecPair->second;

  c.noticeVersion = noticeVersion;
  // One line each: a line break would shift the client's reading of the notice.
  for (const std::string* line : {&c.noticeVersion, &c.updateURL, &c.noticeMessage}) {
    if (line->find_first_of("\r\n") != std::string::npos) return error("notice texts must be single lines");
  }
  if (c.noticeVersion.empty()) return error("-notice-version must not be empty");

  const char* envPsk = env ? env(kRelayPskEnv) : nullptr;
  // Counts sources by presence, not content. With the variable set and -psk-file given the sum is
  // 2 and the start is refused, so no source silently wins over another. A variable set to empty
  // text counts as well, and alone it fails the emptiness check below.
  const int sources = (flags.isSet("psk-file") ? 1 : 0) + (envPsk != nullptr ? 1 : 0) + (flags.isSet("psk") ? 1 : 0);
  if (sources == 0) {
    return error(std::string("a PSK is required: -psk-file FILE, ") + kRelayPskEnv + " or -psk");
  }
  if (sources > 1) return error(std::string("give the PSK once: -psk-file, ") + kRelayPskEnv + " or -psk");
  if (flags.isSet("psk-file")) {
    auto psk = readPskFile(pskFile);
    if (!psk) return error(psk.error().text());
    c.psk = std::move(*psk);
    c.pskSource = "-psk-file " + pskFile;
  } else if (envPsk != nullptr) {
    c.psk = envPsk;
    c.pskSource = kRelayPskEnv;
  } else {
    c.psk = pskFlag;
    c.pskSource = "-psk";
  }
  // One check covers all three sources, including a file that holds just a line break.
  if (c.psk.empty()) return error("the PSK is empty");
  out.what = relayCommandLine::action::run;
  return out;
}

// Fields are told apart by line position, so empty ones keep their place: version "1.2", no URL
// and message "hi" give "1.2\n\nhi".
std::string noticeTextOf(const relayConfig& config) {
  return config.noticeVersion + "\n" + config.updateURL + "\n" + config.noticeMessage;
}

}  // namespace korvane
