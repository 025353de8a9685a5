/*
 * Turns a settings POST body into changes on the current configuration and works out what those
 * changes demand of a running connection. Decoding starts from blank records, so that a value
 * differing from blank marks what the body set; booleans have no spare value and are decoded twice
 * instead. The merge copies just the marked values, and the two comparisons then work on the
 * records from before and after it.
 */
#include "dashboard/config_request.h"

#include "dashboard/reply.h"
#include "engine/config_json.h"

namespace korvane {

namespace {

// Every scalar at its "not given" value, so that what the body sets shows.
Config blankConfig(bool booleans) {
  // The merge takes a non-empty text or a non-zero number as given, so a default left standing
  // here would overwrite the current setting on each POST.
  Config blank;
  blank.Port = 0;
  blank.Slot = 0;
  blank.FEC.clear();
  blank.MTU = 0;
  blank.Strategy.clear();
  blank.Mode.clear();
  blank.ProxyListen = 0;
  blank.ProxyPort = 0;
  blank.ProxyDirect = booleans;
  blank.SystemProxy = booleans;
  blank.BondFallbackProxy = booleans;
  blank.AutoStop = booleans;
  blank.AutoConnect = false;
  return blank;
}

// A boolean that decodes the same into a false and a true default was given.
std::optional<bool> givenBool(bool fromFalse, bool fromTrue) {
  // A body with false decodes to false and false, so false is returned; an absent key leaves false
  // and true, so the result is empty.
  if (fromFalse == fromTrue) return fromFalse;
  return std::nullopt;
}

std::string parseErrorText(std::string_view value) {
  try {
    const auto parsed = nlohmann::json::parse(value);
    (void)parsed;
  } catch (const nlohmann::json::exception& e) {
    std::string text = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep what follows the tag.
    if (auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string::npos) {
      text.erase(0, end + 2);
    }
    return text;
  }
  // Reached when the text parses as JSON, so the decoder refused it for something other than
  // syntax.
  return "cannot unmarshal a value of the wrong type into the settings";
}

}  // namespace

Result<configRequest> decodeConfigRequest(std::string_view body) {
  auto value = firstJsonValue(body);
  if (!value) return std::unexpected(value.error());
  // Decoding once over false and once over true defaults tells a given
  // boolean (equal in both) from an absent one.
  Config withFalse = blankConfig(false);
  Config withTrue = blankConfig(true);
  if (!unmarshalConfig(*value, withFalse) || !unmarshalConfig(*value, withTrue)) {
    return fail(parseErrorText(*value));
  }
  configRequest request;
  request.ProxyDirect = givenBool(withFalse.ProxyDirect, withTrue.ProxyDirect);
  request.SystemProxy = givenBool(withFalse.SystemProxy, withTrue.SystemProxy);
  request.BondFallbackProxy = givenBool(withFalse.BondFallbackProxy, withTrue.BondFallbackProxy);
  request.AutoStop = givenBool(withFalse.AutoStop, withTrue.AutoStop);
  // An absent boolean still reads false inside fields, so the merge has to take these four from
  // the optionals.
  request.fields = std::move(withFalse);
  return request;
}

Config mergeConfigRequest(const Config& current, const configRequest& request) {
  Config next = current;
  const Config& in = request.fields;
  if (!in.Server.empty()) next.Server = in.Server;
  if (in.Port != 0) next.Port = in.Port;
  if (!in.PSK.empty()) next.PSK = in.PSK;
  if (in.Slot != 0) next.Slot = in.Slot;
  if (!in.FEC.empty()) next.FEC = in.FEC;
  if (in.MTU != 0) next.MTU = in.MTU;
  if (!in.Strategy.empty()) next.Strategy = in.Strategy;
  if (!in.Mode.empty()) next.Mode = in.Mode;
  if (request.ProxyDirect) next.ProxyDirect = *request.ProxyDirect;
  if (in.ProxyListen != 0) next.ProxyListen = in.ProxyListen;
  if (request.SystemProxy) next.SystemProxy = *request.SystemProxy;
  if (request.BondFallbackProxy) next.BondFallbackProxy = *request.BondFallbackProxy;
  if (request.AutoStop) next.AutoStop = *request.AutoStop;
  // Tests the merged mode and runs after the booleans, so a POST of ProxyDirect false while the
  // mode is already "proxy" still ends with true.
  if (next.Mode == "proxy") next.ProxyDirect = true;
  return next;
}

bool configNeedsRestart(const Config& a, const Config& b) {
  if (a.Server != b.Server || a.Port != b.Port || a.PSK != b.PSK || a.Slot != b.Slot ||
      a.FEC != b.FEC || a.Mode != b.Mode || a.ProxyDirect != b.ProxyDirect ||
      a.ProxyListen != b.ProxyListen) {
    return true;
  }
  // An absent link list and an empty one both hold no links.
  static const std::vector<PathConfig> kNoLinks;
  const auto& linksA = a.Paths ? *a.Paths : kNoLinks;
  const auto& linksB = b.Paths ? *b.Paths : kNoLinks;
  // Links compare in order, so the same links rearranged count as a change.
  return linksA != linksB || a.AppRules != b.AppRules;
}

bool configChangesLive(const Config& a, const Config& b) {
  return a.MTU != b.MTU || a.Strategy != b.Strategy || a.SystemProxy != b.SystemProxy ||
         a.BondFallbackProxy != b.BondFallbackProxy || a.AutoStop != b.AutoStop;
}

nlohmann::json configToMap(const Config& config) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which becomes an
  // empty object below.
  auto map = nlohmann::json::parse(marshalConfig(config, false), nullptr, false);
  if (map.is_discarded() || !map.is_object()) return nlohmann::json::object();
  return map;
}

}  // namespace korvane
