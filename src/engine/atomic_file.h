// Replacing a file so that a crash or a full disk never leaves it half written.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace korvane {

// Writes `bytes` to a new temporary file beside `file`, flushes it to disk and
// renames it over `file`; the folder is flushed too. On any failure the
// temporary file is removed and `file` keeps its previous content. The new
// file gets `mode` whatever the old one had, and the owner of the folder.
//
// `beforeRename` (tests) runs after the data is on disk and before the rename;
// an error from it stands for a crash at that moment and aborts the replace.
Result<void> replaceFileAtomically(const std::filesystem::path& file, std::string_view bytes,
                                   mode_t mode,
                                   const std::function<Result<void>()>& beforeRename = {});

}  // namespace korvane
