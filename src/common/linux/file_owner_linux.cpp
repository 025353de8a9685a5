/*
 * Gives files and folders the owner and group of the folder they sit in. One function works on a
 * descriptor the caller has already opened; the other creates a chain of folders and then changes
 * the ones it found missing. Changing ownership is best effort and its failures are dropped, so
 * the error code reports only whether the folders could be created.
 */
#include "common/file_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace korvane {

namespace {

bool ownerOf(const std::filesystem::path& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void giveToFolderOwner(int fd, const std::filesystem::path& folder) {
  struct stat owner{};
  struct stat file{};
  if (fd < 0 || !ownerOf(folder.empty() ? std::filesystem::path(".") : folder, owner)) return;
  if (::fstat(fd, &file) != 0) return;
  if (file.st_uid == owner.st_uid && file.st_gid == owner.st_gid) return;
  [[maybe_unused]] const int changed = ::fchown(fd, owner.st_uid, owner.st_gid);
}

void createFoldersOwnedLikeParent(const std::filesystem::path& folder, std::error_code& ec) {
  ec.clear();
  // The folders that do not exist yet, innermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at = folder;
  // For /a/b/c where only /a exists, this collects /a/b/c and /a/b and stops with `at` at /a,
  // whose owner the new folders then get.
  while (!at.empty() && !std::filesystem::exists(at, ec)) {
    missing.push_back(at);
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  ec.clear();
  std::filesystem::create_directories(folder, ec);
  if (ec || missing.empty()) return;
  struct stat owner{};
  if (!ownerOf(at.empty() ? std::filesystem::path(".") : at, owner)) return;
  for (const auto& made : missing) {
    // Check and change both go through this descriptor, so they concern the same folder even if
    // the path is replaced meanwhile; O_NOFOLLOW refuses a symbolic link in the last place.
    const int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (st.st_uid != owner.st_uid || st.st_gid != owner.st_gid)) {
      [[maybe_unused]] const int changed = ::fchown(fd, owner.st_uid, owner.st_gid);
    }
    ::close(fd);
  }
}

}  // namespace korvane
