// The relay's settings and its command line.
//
// The PSK comes from exactly one of -psk-file (recommended), the environment
// variable KORVANE_RELAY_PSK, or -psk (visible in the process list). It is
// never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvane {

inline constexpr int kRelayDefaultPort = 47823;
inline constexpr const char* kRelayPskEnv = "KORVANE_RELAY_PSK";
// Ten minutes: clients' clocks drift, and a refused hello looks to its user
// like a wrong server, port or PSK.
inline constexpr int64_t kRelayDefaultClockSkewSeconds = 600;

enum class relayMode { echo, tun };

struct relayConfig {
  std::string listen = "0.0.0.0";
  int port = kRelayDefaultPort;
  std::string psk;  // secret: never log or print it
  std::string pskSource;  // "-psk-file <path>", "KORVANE_RELAY_PSK" or "-psk", for the log
  int minSlot = 2;
  int maxSlot = 32;
  std::string noticeVersion;  // defaults to this build's version
  std::string updateURL;
  std::string noticeMessage;
  relayMode mode = relayMode::echo;
  std::string tunName = "korvane0";
  std::string tunSubnet = "10.77.0.0/24";
  int fecK = 10;
  int fecP = 1;
  std::string logPath;  // empty: standard error
  int readers = 1;
  // Hellos whose clock is further than this from the relay's are refused.
  int64_t maxClockSkewSeconds = kRelayDefaultClockSkewSeconds;
  // The metrics endpoint (metrics_address.h); empty: none.
  std::string metrics;
  bool metricsPublic = false;
};

struct relayCommandLine {
  enum class action { run, help, version, error };
  action what = action::error;
  relayConfig config;
  std::string message;  // the usage (help) or the error (error)
};

// Reads the PSK file: the whole file, without one trailing "\n" or "\r\n"
// (what an editor or `echo` leaves).
Result<std::string> readPskFile(const std::string& path);

// Parses the arguments after the program name. `env` looks up an environment
// variable (nullptr when unset).
relayCommandLine parseRelayCommandLine(const std::vector<std::string>& args,
                                       const std::function<const char*(const char*)>& env);

// "k:p" with 2 <= k <= 16 and 1 <= p <= 2, or "off".
Result<std::pair<int, int>> parseRelayFec(const std::string& text);

// The payload of the version notice: version, update URL and message, one per line.
std::string noticeTextOf(const relayConfig& config);

}  // namespace korvane
