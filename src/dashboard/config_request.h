// The settings endpoint's merge: the request record (the configuration with
// four optional booleans), laying it over the current configuration, and the
// tests that decide between reconnecting and applying live. Pure functions.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "engine/config_model.h"

namespace korvane {

// The "/api/config" POST body. `fields` holds what the body gave, with an
// empty text or a zero number standing for "not given"; the four booleans tell
// an absent key (or null) apart from false.
struct configRequest {
  Config fields;
  std::optional<bool> ProxyDirect;
  std::optional<bool> SystemProxy;
  std::optional<bool> BondFallbackProxy;
  std::optional<bool> AutoStop;
};

// Decodes the first JSON value of `body` (keys matched exactly or without
// regard to case, unknown keys ignored, data after the value ignored). The
// error text is the decoder's ("EOF" for an empty body).
Result<configRequest> decodeConfigRequest(std::string_view body);

// `current` with the given fields of `request` laid over it: texts when not
// empty, numbers when not zero, the four booleans when present; "proxy_port",
// "auto_connect", "paths" and "app_rules" are never taken. Mode "proxy" turns
// ProxyDirect on.
Config mergeConfigRequest(const Config& current, const configRequest& request);

// True when a change between the records needs a reconnect: server, port,
// PSK, slot, FEC, mode, proxy-direct, proxy-listen, or any difference in the
// link list or the rule list.
bool configNeedsRestart(const Config& before, const Config& after);

// True when a setting that a running connection takes live changed: MTU,
// strategy, system proxy, bond fallback or auto-stop.
bool configChangesLive(const Config& before, const Config& after);

// The record as the "/api/config" GET reply encodes it, read back as a generic
// object (keys sorted when written); an empty object if that fails.
nlohmann::json configToMap(const Config& config);

}  // namespace korvane
