// The required-version answer on arbitrary bytes, as the body of a 200 and as
// a redirect's Location. A passing verdict means exactly this client's
// version; every download link points into the version host's site; a
// redirect only ever yields a plain path on the same host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/version_document.h"
#include "app/version_redirect.h"
#include "common/strings.h"
#include "common/version.h"

namespace {

const std::string kHost = "versions.korvane.test";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string root = korvane::downloadPageRoot(kHost);

  const korvane::versionGateResult verdict = korvane::judgeVersionDocument(input, kHost);
  const korvane::officialVersion& record = verdict.record;
  if (!verdict.error) {
    if (record.Version != korvane::kClientVersion) std::abort();
  }
  if (!record.Version.empty()) {
    if (!korvane::startsWith(record.URL, root)) std::abort();
    if (korvane::trimSpace(record.Version) != record.Version) std::abort();
  } else if (!(record == korvane::officialVersion{}) || !verdict.error) {
    std::abort();  // a failure before the comparison carries no document
  }

  auto path = korvane::versionRedirectPath(input, "/client-version.json", kHost);
  if (path) {
    if (path->empty() || path->front() != '/') std::abort();
    for (const char c : *path) {
      if (c <= 0x20 || c >= 0x7f) std::abort();
    }
  }
  return 0;
}
