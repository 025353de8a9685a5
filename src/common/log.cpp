/*
 * Holds the one log descriptor of the process and appends timestamped lines to it. Opening
 * prepares the folder, rotates a large file, opens the log and adjusts its owner, and only then
 * swaps the descriptor in. Writing, swapping and closing share one mutex, so a descriptor is never
 * closed in the middle of a line.
 */
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "common/file_owner.h"
#include "common/paths.h"

namespace korvane {

namespace {

std::mutex gLogMutex;
int gLogFd = -1;                 // guarded by gLogMutex
std::filesystem::path gLogPath;  // guarded by gLogMutex

constexpr const char* kLogName = "korvane.log";

std::string timestampNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

}  // namespace

void initLogFileIn(const std::filesystem::path& folder) {
  std::error_code ec;
  createFoldersOwnedLikeParent(folder, ec);
  if (ec) return;
  auto path = folder / kLogName;
  // A file that does not exist yet sets `ec`, which skips the rotation; a size of exactly
  // kLogRotateBytes does not rotate either.
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kLogRotateBytes) {
    auto old = path;
    old += ".old";
    // An earlier .old file is replaced, so one old generation remains. If the rename fails, the
    // open below goes on appending to the large file.
    std::filesystem::rename(path, old, ec);  // a failed rename is ignored
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  giveToFolderOwner(fd, folder);
  {
    // A repeated init closes the previous descriptor here. The block must end before writeLog,
    // which locks the same non-recursive mutex.
    std::lock_guard lock(gLogMutex);
    if (gLogFd >= 0) ::close(gLogFd);
    gLogFd = fd;
    gLogPath = path;
  }
  writeLog("log file opened");
}

void initLogFile() {
  auto root = userConfigRoot();
  if (!root) return;
  initLogFileIn(*root / kAppFolderName);
}

void closeLogFile() {
  std::lock_guard lock(gLogMutex);
  if (gLogFd >= 0) ::close(gLogFd);
  // With -1 in place a second close does nothing and writeLog returns early.
  gLogFd = -1;
}

void writeLog(std::string_view text) {
  std::lock_guard lock(gLogMutex);
  if (gLogFd < 0) return;
  std::string line = timestampNow();
  line.reserve(line.size() + text.size() + 2);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  // One write per line so lines of concurrent writers never interleave; errors are ignored.
  ssize_t written = ::write(gLogFd, line.data(), line.size());
  (void)written;
}

std::string logPathForMessages() {
  std::lock_guard lock(gLogMutex);
  // gLogPath keeps its value after closing, so the descriptor decides whether a log is open.
  if (gLogFd >= 0) return gLogPath.string();
  return (std::filesystem::path("(unknown)") / kLogName).string();
}

}  // namespace korvane
