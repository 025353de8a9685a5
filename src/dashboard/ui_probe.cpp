/*
 * Recognises a running dashboard by fetching its page over loopback and looking for two marker
 * texts; waitUI repeats that probe on one port, and findRunningKorVane tries consecutive ports.
 */
#include "dashboard/ui_probe.h"

#include <string>
#include <thread>

#include <httplib.h>

#include "common/clock.h"

namespace korvane {

namespace {
constexpr auto kWaitUIPause = std::chrono::milliseconds(150);
}

bool uiIsKorVane(int port, std::chrono::milliseconds limit) {
  if (port <= 0 || port > 65535) return false;
  // The client's timeouts apply to single operations, so a slow trickle of data could outlast
  // them; the callbacks check this deadline to bound the whole transfer.
  const SteadyTime deadline = steadyNow() + limit;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(limit);
  client.set_read_timeout(limit);
  client.set_write_timeout(limit);
  client.set_keep_alive(false);

  int status = 0;
  std::string body;
  bool enough = false;
  auto result = client.Get(
      "/",
      [&](const httplib::Response& response) {
        status = response.status;
        return status == 200 && steadyNow() < deadline;
      },
      [&](const char* data, size_t size) {
        // The body never grows past the limit: with 8,000 bytes held, a chunk of 1,000 adds only
        // 192.
        body.append(data, std::min(size, kProbeBodyLimit - body.size()));
        if (body.size() >= kProbeBodyLimit) {
          enough = true;  // stop reading: the rest is not looked at
          return false;
        }
        return steadyNow() < deadline;
      });
  // Returning false from a callback makes Get report an error, so `enough` tells a deliberate stop
  // from a real failure.
  if (!result && !enough) return false;
  if (status != 200) return false;
  return body.find("KorVane") != std::string::npos && body.find("pkey") != std::string::npos;
}

bool waitUI(int port, std::chrono::milliseconds limit) {
  const SteadyTime deadline = steadyNow() + limit;
  while (steadyNow() < deadline) {
    if (uiIsKorVane(port)) return true;
    std::this_thread::sleep_for(kWaitUIPause);
  }
  return false;
}

int findRunningKorVane(int port, int count) {
  for (int i = 0; i < count; ++i) {
    if (uiIsKorVane(port + i)) return port + i;
  }
  return 0;
}

}  // namespace korvane
