// The link and app-focus endpoints: the adapter list, adding, removing,
// enabling and ordering links, the program list with the rules, and saving
// the rules; and the link test.
//
// Every change of the configuration is one read-change-store under the
// engine's configEditMu, so two quick changes from the page (or a change and
// the bring-up's link refresh) never lose one another. A change that the
// engine refuses, or that cannot be written to config.json, is answered as a
// failure and leaves the engine's configuration as it was.
#include <algorithm>

#include "common/log.h"
#include "dashboard/api_server.h"
#include "dashboard/link_requests.h"
#include "dashboard/link_target.h"
#include "dashboard/link_test.h"
#include "dashboard/reply.h"
#include "engine/config_file.h"
#include "proxy/app_tracker.h"

namespace korvane {

namespace {

// ordered_json keeps keys in the order they are inserted, so the order of these statements is the
// key order in the reply.
nlohmann::ordered_json pathConfigJson(const PathConfig& link) {
  nlohmann::ordered_json out;
  out["id"] = link.ID;
  out["name"] = link.Name;
  out["kind"] = link.Kind;
  out["local_ip"] = link.LocalIP;
  out["gateway"] = link.Gateway;
  out["ifindex"] = link.IfIndex;
  out["enabled"] = link.Enabled;
  out["priority"] = link.Priority;
  return out;
}

nlohmann::ordered_json linkListJson(const Config& config) {
  // Created as an array so that a configuration without links is answered as [] and not as null.
  auto out = nlohmann::ordered_json::array();
  for (const PathConfig& link : linksOf(config)) out.push_back(pathConfigJson(link));
  return out;
}

// The keys differ from those of pathConfigJson for the same kind of data: "ip" and "gw" here,
// "local_ip" and "gateway" there.
nlohmann::ordered_json adapterJson(const detectedAdapter& adapter) {
  nlohmann::ordered_json out;
  out["name"] = adapter.Name;
  out["desc"] = adapter.Desc;
  out["ip"] = adapter.LocalIP;
  out["gw"] = adapter.Gateway;
  out["speed"] = adapter.Speed;
  out["ifindex"] = adapter.IfIndex;
  out["kind"] = adapter.Kind;
  out["label"] = adapter.Label;
  return out;
}

}  // namespace

// A scanner set in the hooks takes the place of the system's. It is returned by reference, so it
// has to live as long as it is in use.
AdapterScanner& apiServer::scanner() { return hooks_.scanner ? *hooks_.scanner : systemAdapterScanner(); }

appTracker& apiServer::apps() { return hooks_.apps ? *hooks_.apps : systemAppTracker(); }

Result<void> apiServer::writeConfigFile(const Config& config) {
  return hooks_.saveConfig ? hooks_.saveConfig(config) : saveConfig(config);
}

// On false the error reply is already written and the caller must return without adding another.
// The caller holds configEditMu from reading `before` until this returns; otherwise the rollback
// could overwrite someone else's edit.
bool apiServer::storeLinkChange(httplib::Response& w, const Config& before, const Config& after) {
  // The engine goes first because it can refuse the values; a refusal is answered with 400 and the
  // file is not touched.
  if (auto stored = engine_.setConfig(after); !stored) {
    textReply(w, 400, stored.error().text());
    return false;
  }
  if (auto written = writeConfigFile(after); !written) {
    // The change was never stored: the engine goes back to what the file holds.
    {
      std::lock_guard lock(engine_.mu);
      // Assigned directly under the engine's mu and not through setConfig. The locks nest as
      // configEditMu outside, mu inside; taking them the other way round elsewhere could deadlock.
      engine_.config = before;
    }
    textReply(w, 500, "settings not saved: " + written.error().text());
    return false;
  }
  return true;
}

void apiServer::apiAdapters(const httplib::Request&, httplib::Response& w) {
  auto adapters = scanner().scanAdapters();
  if (!adapters) {
    textReply(w, 500, "failed to scan adapters: " + adapters.error().text());
    return;
  }
  // Makes the list independent of the order in which the scan found the adapters; equal interface
  // indexes keep the scan's order.
  std::stable_sort(adapters->begin(), adapters->end(),
                   [](const detectedAdapter& a, const detectedAdapter& b) { return a.IfIndex < b.IfIndex; });
  auto out = nlohmann::ordered_json::array();
  for (const detectedAdapter& adapter : *adapters) out.push_back(adapterJson(adapter));
  jsonReply(w, 200, out);
}

void apiServer::apiPathsAdd(const httplib::Request& r, httplib::Response& w) {
  auto request = decodeAddLink(r.body);
  // A missing or null "local_ip" decodes to an empty string without an error, so it needs its own
  // test. Both cases get the same text.
  if (!request || request->localIP.empty()) {
    textReply(w, 400, "incomplete link data");
    return;
  }
  // Taken before the configuration is read and held until the reply is built, so the new ID and
  // the limit on links are worked out from a list that no other holder of this lock can change
  // meanwhile.
  std::lock_guard edit(engine_.configEditMu);
  const Config before = engine_.getConfig();
  if (engine_.isRunning()) {
    textReply(w, 400, "disconnect the tunnel before adding a link");
    return;
  }
  // Works on the copy `before`, which stays unchanged for storeLinkChange to restore.
  auto after = withAddedLink(before, *request);
  if (!after) {
    textReply(w, 400, after.error().text());
    return;
  }
  if (!storeLinkChange(w, before, *after)) return;
  // Read back from the engine, so the page is shown what is in force there and not what was asked
  // for.
  jsonReply(w, 200, linkListJson(engine_.getConfig()));
}

void apiServer::apiPathsRemove(const httplib::Request& r, httplib::Response& w) {
  // Tested before the body is decoded, so a running tunnel is reported even when the JSON is bad
  // as well.
  if (engine_.isRunning()) {
    textReply(w, 400, "disconnect the tunnel before changing links");
    return;
  }
  auto id = decodeLinkId(r.body);
  if (!id) {
    textReply(w, 400, "invalid JSON");
    return;
  }
  std::lock_guard edit(engine_.configEditMu);
  const Config before = engine_.getConfig();
  // An unknown id is not refused: the unchanged configuration is stored again and the reply is the
  // present list with status 200.
  if (!storeLinkChange(w, before, withoutLink(before, *id))) return;
  jsonReply(w, 200, linkListJson(engine_.getConfig()));
}

void apiServer::apiPathsToggle(const httplib::Request& r, httplib::Response& w) {
  if (engine_.isRunning()) {
    textReply(w, 400, "disconnect the tunnel before changing links");
    return;
  }
  auto toggle = decodeToggle(r.body);
  if (!toggle) {
    textReply(w, 400, "invalid JSON");
    return;
  }
  std::lock_guard edit(engine_.configEditMu);
  const Config before = engine_.getConfig();
  // Setting a link to the state it already has also goes through a full store and file write.
  if (!storeLinkChange(w, before, withLinkEnabled(before, toggle->id, toggle->enabled))) return;
  jsonReply(w, 200, linkListJson(engine_.getConfig()));
}

void apiServer::apiPathsOrder(const httplib::Request& r, httplib::Response& w) {
  if (engine_.isRunning()) {
    textReply(w, 400, "disconnect the tunnel before reordering links");
    return;
  }
  auto order = decodeOrder(r.body);
  if (!order) {
    textReply(w, 400, "invalid JSON");
    return;
  }
  std::lock_guard edit(engine_.configEditMu);
  const Config before = engine_.getConfig();
  // A partial list is enough. For an empty or absent "order" the links stay in sequence and just
  // their priorities are renumbered from 0.
  if (!storeLinkChange(w, before, withLinkOrder(before, *order))) return;
  jsonReply(w, 200, linkListJson(engine_.getConfig()));
}

void apiServer::apiApps(const httplib::Request&, httplib::Response& w) {
  appTracker& tracker = apps();
  tracker.startAppTracker();
  // One copy serves both the rules and the paths below, so the two lists describe the same moment
  // even if an edit happens in between.
  const Config config = engine_.getConfig();
  // The reply is a map (keys in sorted order, as every map reply); its
  // entries are records with their own key order.
  nlohmann::ordered_json out;
  auto list = nlohmann::ordered_json::array();
  for (const AppEntry& app : tracker.listRunningApps()) {
    nlohmann::ordered_json entry;
    entry["pid"] = app.PID;
    entry["name"] = app.Name;
    entry["path"] = app.Path;
    list.push_back(std::move(entry));
  }
  auto rules = nlohmann::ordered_json::array();
  for (const AppRule& rule : config.AppRules) {
    nlohmann::ordered_json view;
    view["match"] = rule.Match;
    view["path_id"] = rule.PathID;
    rules.push_back(std::move(view));
  }
  auto paths = nlohmann::ordered_json::array();
  for (const PathConfig& link : linksOf(config)) {
    nlohmann::ordered_json view;
    view["id"] = link.ID;
    view["name"] = link.Name;
    view["enabled"] = link.Enabled;
    paths.push_back(std::move(view));
  }
  // ordered_json does not sort, so the sorted key order comes from inserting apps, paths and rules
  // alphabetically. A new key has to go in at its alphabetical place.
  out["apps"] = std::move(list);
  out["paths"] = std::move(paths);
  out["rules"] = std::move(rules);
  jsonReply(w, 200, out);
}

void apiServer::apiAppRules(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "POST") {
    textReply(w, 405, "gunakan POST");
    return;
  }
  auto submitted = decodeRules(r.body);
  if (!submitted) {
    textReply(w, 400, "invalid JSON: " + submitted.error().text());
    return;
  }
  // Declared outside the block because the log line and the reply need it after the lock is
  // released.
  size_t kept = 0;
  {
    std::lock_guard edit(engine_.configEditMu);
    Config next = engine_.getConfig();
    // Filtered against the links of the same copy that is stored, under the edit lock, so a link
    // cannot be removed through its endpoint between the check and the store.
    next.AppRules = keptAppRules(next, *submitted);
    kept = next.AppRules.size();
    if (!engine_.setConfig(next)) {
      // Another field is out of range; the rules take effect regardless.
      std::lock_guard lock(engine_.mu);
      engine_.config.AppRules = next.AppRules;
    }
    (void)writeConfigFile(engine_.getConfig());
  }
  engine_.logf("app focus rules saved ({} rules)", kept);
  // Reports the rules kept, which can be fewer than were sent: of three rules, one with a blank
  // match and one pinned to an unknown link, "saved" is 1.
  jsonReply(w, 200, nlohmann::ordered_json{{"saved", kept}});
}

void apiServer::apiLinkTest(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "POST") {
    textReply(w, 405, "use POST");
    return;
  }
  auto target = decodeLinkTestBody(r.body);
  if (!target) {
    textReply(w, 400, "invalid request");
    return;
  }
  auto destination = parseLinkTestTarget(*target);
  if (!destination) {
    // Unlike a body that fails to decode, a target that fails to parse is answered with the
    // parser's own text, which is worded for the user.
    textReply(w, 400, destination.error().text());
    return;
  }
  // The scan runs just when no configured link qualifies, and it runs within this call, so
  // capturing `this` is enough. No edit lock is needed because the configuration is merely read.
  const auto links = linkTestLinks(engine_.getConfig(), [this] { return scanner().scanAdapters(); });
  // The reply is a map (keys in sorted order); each result is a record
  // with its own key order.
  nlohmann::ordered_json out;
  // Nothing to test still answers 200, with an empty result list and the parsed destination.
  if (links.empty()) {
    out["protocol"] = "TCP";
    out["results"] = nlohmann::ordered_json::array();
    out["target"] = *destination;
    jsonReply(w, 200, out);
    return;
  }
  LinkDialer& dialer = hooks_.linkDialer ? *hooks_.linkDialer : systemLinkDialer();
  // Blocks this request until all links have reported. A task writes its log line before it hands
  // in its result, so `this` is no longer used by the tasks once the call returns. The line is
  // passed as an argument to "{}" because braces in a link name would otherwise be read as format
  // fields.
  const auto results = runLinkTest(links, *destination, dialer,
                                   [this](const std::string& line) { engine_.logf("{}", line); });
  auto list = nlohmann::ordered_json::array();
  for (const probeResult& result : results) list.push_back(probeResultJson(result));
  out["protocol"] = "TCP connect (system DNS resolver)";
  out["results"] = std::move(list);
  out["target"] = *destination;
  jsonReply(w, 200, out);
}

}  // namespace korvane
