/*
 * Builds the registry values that switch the proxy on or off, as plain data for a writer to carry
 * out in order. internetSettingsWrites chooses the values and encodes them with regStringData,
 * which converts UTF-8 to UTF-16, and regDwordData. The error helpers only format texts.
 */
#include "proxy/windows/internet_settings.h"

#include <fmt/format.h>

namespace korvane {

namespace {

void putUnit(std::vector<uint8_t>& out, uint16_t unit) {
  out.push_back(static_cast<uint8_t>(unit & 0xff));
  out.push_back(static_cast<uint8_t>(unit >> 8));
}

}  // namespace

std::vector<uint8_t> regStringData(std::string_view utf8) {
  std::vector<uint8_t> out;
  // An upper bound: each input byte yields at most one 2-byte unit, and the last 2 bytes are the
  // terminator.
  out.reserve(utf8.size() * 2 + 2);
  const auto* b = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    // These defaults stand when no branch below matches: one replacement character, then decoding
    // resumes at the very next byte.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    const unsigned char c = b[i];
    // The bounds test comes first, so a sequence cut off at the end of the text is not read past.
    auto cont = [&](size_t k) { return i + k < n && (b[i + k] & 0xC0) == 0x80; };
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0 && cont(1)) {
      cp = ((c & 0x1Fu) << 6) | (b[i + 1] & 0x3Fu);
      // An overlong pair such as C0 80 decodes to 0, so only its first byte is consumed; the 80
      // then yields a second U+FFFD.
      len = cp >= 0x80 ? 2 : 1;
      if (cp < 0x80) cp = 0xFFFD;
    } else if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
      cp = ((c & 0x0Fu) << 12) | ((b[i + 1] & 0x3Fu) << 6) | (b[i + 2] & 0x3Fu);
      len = 3;
      // Overlong forms and surrogate halves are refused, and all three bytes become a single
      // U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
      cp = ((c & 0x07u) << 18) | ((b[i + 1] & 0x3Fu) << 12) | ((b[i + 2] & 0x3Fu) << 6) | (b[i + 3] & 0x3Fu);
      len = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // whose low ten bits 0x200 give DE00.
      cp -= 0x10000;
      putUnit(out, static_cast<uint16_t>(0xD800 + (cp >> 10)));
      putUnit(out, static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      putUnit(out, static_cast<uint16_t>(cp));
    }
  }
  putUnit(out, 0);
  return out;
}

std::vector<uint8_t> regDwordData(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

Result<std::vector<registryWrite>> internetSettingsWrites(const std::string& address, bool on) {
  if (!on) return std::vector<registryWrite>{{"ProxyEnable", kRegDword, regDwordData(0)}};
  if (address.empty()) return fail("proxy address is empty");
  // Written in this order, the proxy is enabled only once its address and exceptions are in place.
  return std::vector<registryWrite>{{"ProxyServer", kRegSz, regStringData(address)},
                                    {"ProxyOverride", kRegSz, regStringData(kProxyOverride)},
                                    {"ProxyEnable", kRegDword, regDwordData(1)}};
}

Error regCreateKeyError(long code) { return Error(fmt::format("RegCreateKeyEx failed (code {})", code)); }

Error regSetValueError(std::string_view valueName, long code) {
  return Error(fmt::format("RegSetValueEx({}) failed (code {})", valueName, code));
}

}  // namespace korvane
