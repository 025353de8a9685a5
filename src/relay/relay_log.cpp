/*
 * Keeps one process-wide descriptor that log lines go to and swaps it under a mutex, starting on
 * standard error so that relayLog works before openRelayLog and after closeRelayLog.
 */
#include "relay/relay_log.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace korvane {
namespace {

std::mutex gMu;
int gFd = STDERR_FILENO;  // guarded by gMu
bool gOwned = false;      // guarded by gMu: gFd is a file we opened

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

Result<void> openRelayLog(const std::string& path) {
  int fd = STDERR_FILENO;
  bool owned = false;
  if (!path.empty()) {
    // Opened before the lock is taken, so a failure returns with the previous sink still in place
    // and writers don't wait on the open.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return failf("open log {}: {}", path, ::strerror(errno));
    owned = true;
  }
  std::lock_guard lock(gMu);
  // gOwned keeps standard error from being closed when a file replaces it.
  if (gOwned) ::close(gFd);
  gFd = fd;
  gOwned = owned;
  return {};
}

void closeRelayLog() {
  std::lock_guard lock(gMu);
  if (gOwned) ::close(gFd);
  gFd = STDERR_FILENO;
  gOwned = false;
}

void relayLog(std::string_view text) {
  std::string line = stamp();
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(gMu);
  ssize_t written = ::write(gFd, line.data(), line.size());
  (void)written;  // nowhere better to report a failing log
}

}  // namespace korvane
