/*
 * Passes proxy mode's log lines, stamped with the current time, and configuration reads to the
 * engine.
 */
#include "proxy/proxy_host.h"

#include <chrono>

#include "engine/engine.h"

namespace korvane {

void engineProxyHost::log(const std::string& message) {
  owner_.appendLog(std::chrono::system_clock::now(), message);
}

Config engineProxyHost::currentConfig() { return owner_.getConfig(); }

}  // namespace korvane
