/*
 * Replaces a file by preparing the new content in a temporary file and renaming it into place as
 * the last step that can fail. The steps depend on their order: the data must be flushed and
 * closed before the rename, and the folder flushed after it, so that a crash does not undo the new
 * name.
 */
#include "engine/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file_owner.h"

namespace korvane {

namespace {

Result<void> writeAll(int fd, std::string_view bytes) {
  // write may accept only part of the bytes, so the loop goes on with what is left.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

}  // namespace

Result<void> replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                   mode_t mode, const std::function<Result<void>()>& beforeRename) {
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // Kept in the same folder because rename cannot cross file systems; mkstemp replaces the X's in
  // place.
  std::string pattern = (folder / (file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return failf("create temporary file: {}", std::strerror(errno));
  const std::string temp = pattern;

  auto abandon = [&](Error error) -> Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };

  giveToFolderOwner(fd, folder);
  if (::fchmod(fd, mode) != 0) {
    Error error(fmt::format("chmod: {}", std::strerror(errno)));
    ::close(fd);
    return abandon(error);
  }
  auto written = writeAll(fd, bytes);
  if (written && ::fsync(fd) != 0) written = failf("fsync: {}", std::strerror(errno));
  // close runs whatever happened before, but the first error is the one reported.
  if (::close(fd) != 0 && written) written = failf("close: {}", std::strerror(errno));
  if (!written) return abandon(written.error());

  if (beforeRename) {
    if (auto hook = beforeRename(); !hook) return abandon(hook.error());
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    return abandon(Error(fmt::format("rename: {}", std::strerror(errno))));
  }
  syncFolder(folder);
  return {};
}

}  // namespace korvane
