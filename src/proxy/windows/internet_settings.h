// The current user's WinINet proxy values as the Windows build writes them:
// which values, in which order, with which registry type and data bytes.
// Pure, so it is tested everywhere; the writer (RegCreateKeyExW,
// RegSetValueExW, then the INTERNET_OPTION_SETTINGS_CHANGED and
// INTERNET_OPTION_REFRESH notifications) only carries these out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane {

inline constexpr const char* kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr const char* kProxyOverride = "<local>;127.*;10.*;192.168.*;172.16.*;172.17.*;172.18.*";
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kInternetOptionSettingsChanged = 39;
inline constexpr uint32_t kInternetOptionRefresh = 37;

struct registryWrite {
  std::string valueName;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const registryWrite&) const = default;
};

// UTF-16 little-endian text with its terminating zero unit (REG_SZ data).
// Invalid UTF-8 sequences become U+FFFD.
std::vector<uint8_t> regStringData(std::string_view utf8);
// Four bytes, little-endian (REG_DWORD data).
std::vector<uint8_t> regDwordData(uint32_t value);

// On: ProxyServer = address, ProxyOverride, ProxyEnable = 1 ("proxy address is
// empty" for an empty address). Off: ProxyEnable = 0 only.
Result<std::vector<registryWrite>> internetSettingsWrites(const std::string& address, bool on);

// "RegCreateKeyEx failed (code %d)" and "RegSetValueEx(%s) failed (code %d)".
Error regCreateKeyError(long code);
Error regSetValueError(std::string_view valueName, long code);

}  // namespace korvane
