// The emulator's control protocol: one request line over its Unix socket, one
// JSON answer line back.
//
//   ping                              -> {"ok":true}
//   status                            -> {"ok":true,"links":[{...}, ...]}
//   set <link|all> key=value ...      -> {"ok":true} or {"ok":false,"error":"..."}
//
// Links are numbered from 1. The socket lives in a root-only folder; the
// parser still treats every line as untrusted input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "link_shape.h"

namespace korvane::lab {

inline constexpr size_t kMaxControlLine = 1024;

struct ControlRequest {
  enum class Kind { kPing, kStatus, kSet };
  Kind kind = Kind::kPing;
  int link = 0;  // kSet: 1-based link, or 0 for all links
  std::vector<std::string> assignments;
};

// Parses one request line (a trailing CR/LF is allowed). `links` is the number
// of links, for the range check of kSet.
Result<ControlRequest> parseControlRequest(std::string_view line, int links);

// Applies a kSet request to the shapes, all or nothing.
Result<void> applySetRequest(const ControlRequest& request, std::vector<LinkShape>& shapes);

}  // namespace korvane::lab
