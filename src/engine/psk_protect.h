// Protection of the PSK inside config.json for the current user.
//
// A per-user 32-byte key lives in the configuration folder (file psk.key, mode
// 0600, created on first use). The stored value is "enc:v1:" followed by the
// standard base64 of nonce (12 random bytes) || ChaCha20-Poly1305 ciphertext
// || tag (16 bytes). A value without the prefix is a plain PSK from an older
// file. Thread-safe; two processes creating the key at once agree on one file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace korvane {

inline constexpr std::string_view kProtectedPskPrefix = "enc:v1:";
inline constexpr const char* kPskKeyFileName = "psk.key";

bool isProtectedPsk(std::string_view stored);

// The stored form of `plain`, creating the key file in `folder` when absent.
// An empty PSK stays empty (there is nothing to protect).
Result<std::string> protectPsk(std::string_view plain, const std::filesystem::path& folder);

// The plain PSK of a stored value: a plain value comes back unchanged; a
// protected one needs the key file in `folder` (never created here) and fails
// when it is missing, damaged or not the key the value was sealed with.
Result<std::string> unprotectPsk(std::string_view stored, const std::filesystem::path& folder);

}  // namespace korvane
