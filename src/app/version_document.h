// The required-version document and what the gate concludes from it. Pure:
// no network, so the decoder, the comparison and the download-link repair are
// tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

// Only this much of the answer's body is read.
inline constexpr std::size_t kVersionBodyLimit = 16'384;
inline constexpr const char* kVersionPath = "/client-version.json";

// The published document: {"version": ..., "url": ..., "message": ...}.
struct officialVersion {
  std::string Version;
  std::string URL;
  std::string Message;

  bool operator==(const officialVersion&) const = default;
};

// What the gate answers: no error means the client may run. With an error the
// record is empty, except for a version mismatch, where it carries the
// document's values (with the download link repaired).
struct versionGateResult {
  officialVersion record;
  std::optional<Error> error;
};

// "https://" + host + "/": where every download link must point.
std::string downloadPageRoot(const std::string& host);

// Decodes one JSON value from `body` into the record: keys matched without
// regard to ASCII case (the last of equal keys wins), other keys ignored,
// anything after the first value ignored. A value that is not an object, or a
// known key whose value is neither a string nor null, is an error.
Result<officialVersion> decodeVersionDocument(std::string_view body);

// Steps after a 200 answer: decode at most kVersionBodyLimit bytes, trim the
// version, repair the download link, compare with this client's version.
versionGateResult judgeVersionDocument(std::string_view body, const std::string& host);

}  // namespace korvane
