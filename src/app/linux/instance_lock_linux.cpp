/*
 * Takes the single-instance lock with flock on a file in the given folder, creating the file when
 * it is absent.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane {

Result<bool> holdInstanceLock(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / kInstanceLockName;
  // O_CLOEXEC keeps the descriptor out of programs started later; one that inherited it would hold
  // the lock after this process had ended.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failf("open {}: {}", file.string(), std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // fd stays open for the process
  // Saved first because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (error == EWOULDBLOCK) return false;
  return failf("flock {}: {}", file.string(), std::strerror(error));
}

}  // namespace korvane
