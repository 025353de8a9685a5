/*
 * Accepts an address by its scheme prefix, then rejects control characters anywhere in it.
 */
#include "app/open_url.h"

#include "common/strings.h"

namespace korvane {

bool isWebAddress(const std::string& url) {
  const std::string lower = toLowerAscii(url);
  const bool scheme = startsWith(lower, "http://") || startsWith(lower, "https://");
  if (!scheme) return false;
  for (char c : url) {
    // The cast keeps bytes of 0x80 and above from comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace korvane
