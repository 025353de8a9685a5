// Rules on configuration values: the FEC grammar and the validation applied
// when the engine's configuration is replaced at run time. Pure functions.
#pragma once

#include <string_view>
#include <utility>

#include "common/error.h"
#include "engine/config_model.h"

namespace korvane {

inline constexpr const char* kErrMTURange = "MTU must be between 1200 and 1472";
inline constexpr const char* kErrPortRange = "port must be 1-65535";
inline constexpr const char* kErrSlotRange = "slot must be 2-32";
inline constexpr const char* kErrFEC = "FEC must be off, 10:1 or 8:2";

// (k, p): data and parity packets per FEC block; (0, 0) means off. Empty,
// "off" and "0:0" are off; text that does not start with "<int>:<int>" means
// 10:1; a pair outside 2..16 data and 1..2 parity packets is off.
std::pair<int, int> parseFEC(std::string_view text);

// True for "auto", "flow", "game" and "latency", case included.
bool isKnownStrategy(std::string_view strategy);

// The checks of setConfig, in order; the first failure is returned. On success
// the normalised record: unknown strategy -> "auto", ProxyDirect on in proxy
// mode, at most kMaxLinks links.
Result<Config> validateConfig(Config config);

}  // namespace korvane
