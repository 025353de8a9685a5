// The server's version notice. A notice naming another version than this
// client's blocks connectivity for the rest of the process: updateReq is set
// and never cleared, the engine is stopped shortly after ("berhenti-versi"),
// and the user is told where to update.
#include <thread>

#include "common/task.h"
#include "common/version.h"
#include "engine/bond_backend.h"

namespace korvane {

void bondModeBackend::handleNotice(engine& owner, const std::string& version, const std::string& url,
                                   const std::string& message) {
  const bool matches = version == kClientVersion;
  bool alreadyBlocked = false;
  {
    std::lock_guard lock(owner.updateMu);
    owner.serverVer = version;
    owner.updateURL = url;
    owner.updateMsg = message;
    alreadyBlocked = owner.updateReq;
    if (!matches) owner.updateReq = true;
  }
  // A repeated notice (a server that sends it again, or one per link) has
  // been answered already: one box and one stop.
  if (matches || alreadyBlocked) return;

  owner.logf("version mismatch: client {}, server {} - connectivity blocked", kClientVersion, version);
  owner.setError(fmt::format("Version mismatch (client {}, server {}). Update required.", kClientVersion, version));

  engine* ownerPtr = &owner;
  const auto delay = timings_.versionStopDelay;
  remember(safeGo(kTaskVersionStop, [ownerPtr, delay] {
    std::this_thread::sleep_for(delay);
    (void)ownerPtr->stop();
  }));

  const std::string text = message.empty() ? "This version of KorVane is no longer accepted by the server." : message;
  std::string box;
  if (!url.empty()) {
    box = fmt::format("{}\n\nClient version: {}\nServer version: {}\n\nOpen this page to update:\n{}", text,
                      kClientVersion, version, url);
  } else {
    owner.logf("server did not send an update URL - ask the server operator");
    box = fmt::format("{}\n\nClient version: {}\nServer version: {}", text, kClientVersion, version);
  }
  system_.showError("KorVane update required", box);
  if (!url.empty()) owner.logf("update page: {}", url);
}

}  // namespace korvane
