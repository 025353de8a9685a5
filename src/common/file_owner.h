// Files and folders that the client creates in a user's folders belong to the
// owner of the folder they are made in, whatever user the process runs as: an
// elevated copy runs as root, and a root-owned config.json, psk.key or log in
// the user's folder could not be read by the user's next, unelevated start.
// Only a process allowed to change owners (root) changes anything; every
// failure is ignored (the file stays the process's own, as before).
#pragma once

#include <filesystem>
#include <system_error>

namespace korvane {

// Gives the open file `fd` the owner and group of `folder` when they differ.
void giveToFolderOwner(int fd, const std::filesystem::path& folder);

// create_directories, each folder it creates given the owner and group of the
// nearest folder above it that existed.
void createFoldersOwnedLikeParent(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace korvane
