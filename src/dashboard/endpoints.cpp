// The control and configuration endpoints: ping, state, update notice, start,
// stop, quit and the settings merge. Each runs behind the guard of
// api_server.cpp and answers with jsonReply or textReply; background work runs
// in named tasks so that the request returns at once.
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/task.h"
#include "common/version.h"
#include "dashboard/api_server.h"
#include "dashboard/config_request.h"
#include "dashboard/reply.h"
#include "dashboard/shutdown.h"
#include "dashboard/state.h"
#include "engine/config_file.h"
#include "engine/config_json.h"

namespace korvane {

namespace {

// Both delays give the handler time to return and its reply time to go out before shutdown is
// requested; without them the client could lose the answer.
constexpr auto kQuitDelay = std::chrono::milliseconds(150);
constexpr auto kStopCloseDelay = std::chrono::milliseconds(200);

}  // namespace

void apiServer::apiPing(const httplib::Request&, httplib::Response& w) {
  jsonReply(w, 200, nlohmann::json{{"alive", true}, {"version", kClientVersion}});
}

void apiServer::apiState(const httplib::Request&, httplib::Response& w) {
  jsonReply(w, 200, statePayload(engine_, proxy_, steadyNow(), unixNanos()));
}

void apiServer::apiUpdate(const httplib::Request&, httplib::Response& w) {
  const UpdateInfo info = engine_.updateInfo();
  // An ordered_json writes its keys in the order they are set here, where plain nlohmann::json
  // would sort them.
  nlohmann::ordered_json out;
  out["required"] = info.Required;
  out["server_version"] = info.ServerVersion;
  out["url"] = info.URL;
  out["message"] = info.Message;
  jsonReply(w, 200, out);
}

void apiServer::apiOpenUpdate(const httplib::Request&, httplib::Response& w) {
  const UpdateInfo info = engine_.updateInfo();
  if (info.URL.empty()) {
    textReply(w, 400, "the server did not supply an update page");
    return;
  }
  engine_.logf("opening update page: {}", info.URL);
  if (hooks_.openURL) hooks_.openURL(info.URL);
  jsonReply(w, 200, nlohmann::json{{"opened", info.URL}});
}

void apiServer::apiStart(const httplib::Request&, httplib::Response& w) {
  const UpdateInfo info = engine_.updateInfo();
  // Checked ahead of start(), so a client that must update never begins to connect. The refusal is
  // recorded in the engine as well as sent in the reply.
  if (info.Required) {
    engine_.setError("version mismatch: update required");
    textReply(w, 409,
              "This KorVane Cloud client must be updated before it can connect. Update page: " +
                  info.URL);
    return;
  }
  if (auto started = engine_.start(); !started) {
    engine_.setError(started.error().text());
    textReply(w, 400, started.error().text());
    return;
  }
  jsonReply(w, 200, nlohmann::json{{"running", true}});
}

void apiServer::apiStop(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "POST") {
    textReply(w, 405, "use POST");
    return;
  }
  auto closeApp = decodeStopBody(r.body);
  // A body that cannot be decoded ends the request while the engine is still untouched.
  if (!closeApp) {
    textReply(w, 400, "invalid request");
    return;
  }
  // Stopping an engine that is not running counts as success, so a repeated stop still gets 200.
  // That case is recognised by its error text, so stop() has to keep returning the text of
  // errNotRunning().
  if (auto stopped = engine_.stop(); !stopped && stopped.error().text() != errNotRunning().text()) {
    engine_.setError("disconnect cleanup: " + stopped.error().text());
    jsonReply(w, 500, nlohmann::json{{"stopped", false}, {"error", stopped.error().text()}});
    return;
  }
  jsonReply(w, 200, nlohmann::json{{"stopped", true}, {"closing", *closeApp}});
  if (*closeApp) {
    // The task holds copies of quit_ and the window hook instead of this, so it does not reach
    // back into the server object after the sleep. The window closes before shutdown is requested.
    safeGo("api-stop-close", [quit = quit_, closeWindow = hooks_.closeDashboardWindow] {
      std::this_thread::sleep_for(kStopCloseDelay);
      if (closeWindow) closeWindow();
      requestShutdown(*quit);
    });
  }
}

void apiServer::apiQuit(const httplib::Request& r, httplib::Response& w) {
  if (r.method != "POST") {
    textReply(w, 405, "use POST");
    return;
  }
  jsonReply(w, 200, nlohmann::json{{"bye", true}});
  safeGo("api-quit", [quit = quit_] {
    std::this_thread::sleep_for(kQuitDelay);
    requestShutdown(*quit);
  });
}

void apiServer::apiConfig(const httplib::Request& r, httplib::Response& w) {
  if (r.method == "GET") {
    jsonTextReply(w, 200, marshalConfig(engine_.getConfig(), false));
    return;
  }
  if (r.method == "POST") {
    apiConfigMerge(r, w);
    return;
  }
  textReply(w, 405, "method not supported");
}

void apiServer::apiConfigMerge(const httplib::Request& r, httplib::Response& w) {
  // Decoding needs no engine state, so a bad body is refused before the edit lock is taken.
  auto request = decodeConfigRequest(r.body);
  if (!request) {
    textReply(w, 400, "invalid JSON: " + request.error().text());
    return;
  }
  // One read-change-store at a time (engine.h, configEditMu).
  std::unique_lock edit(engine_.configEditMu);
  // Read under the lock, so that two merges cannot start from the same record and lose one
  // another's change.
  const Config before = engine_.getConfig();
  const Config after = mergeConfigRequest(before, *request);
  const bool restart = configNeedsRestart(before, after);
  const bool live = configChangesLive(before, after);
  // Comes before the save, so a record the engine refuses is not written to disk.
  if (auto stored = engine_.setConfig(after); !stored) {
    textReply(w, 400, stored.error().text());
    return;
  }
  // The merged record itself is written, not the engine's normalised copy.
  auto saved = hooks_.saveConfig ? hooks_.saveConfig(after) : saveConfig(after);
  // The engine has already taken the new record by now, so a failed save must undo that too. The
  // edit lock is still held, so no other merge can start from the unsaved settings.
  if (!saved) {
    // What runs and what is on disk stay the same settings.
    (void)engine_.setConfig(before);
    textReply(w, 500, "settings not saved: " + saved.error().text());
    return;
  }
  // The edit is complete, so another merge need not wait while this one builds its reply and
  // starts its task.
  edit.unlock();

  nlohmann::json reply = configToMap(after);
  reply["saved"] = true;
  const bool active = engine_.isRunning() || engine_.isReconnecting();
  // A reconnect takes precedence: changing Port and MTU together reports "reconnecting" and not
  // "applied". With no active connection neither task starts, and the settings are just stored.
  if (restart && active) {
    reply["reconnecting"] = true;
    engine_.logf("settings changed - reconnecting automatically");
    // The reply does not wait for the outcome, which is dropped. The engine is captured by
    // reference and must outlive the task.
    startEngineTask("terapkan-setelan", [&owner = engine_] { (void)owner.restartApply(); });
  } else if (live && active) {
    reply["applied"] = true;
    // applyLive takes only the live fields of the current record, under the
    // run mutex (taken before configEditMu, so this task holds no edit lock).
    startEngineTask("terapkan-setelan-live", [&owner = engine_] { owner.applyLive(owner.getConfig()); });
  }
  jsonReply(w, 200, reply);
}

}  // namespace korvane
