// Compile-time identity of this build.
#pragma once

namespace korvane {

inline constexpr const char* kClientVersion = KORVANE_VERSION;  // "3.2.0"
inline constexpr int kProtocolVersion = 2;

// The operating system and architecture this binary was built for, as the
// version line prints them.
#if defined(_WIN32)
inline constexpr const char* kBuildOS = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kBuildOS = "darwin";
#else
inline constexpr const char* kBuildOS = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kBuildArch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
inline constexpr const char* kBuildArch = "386";
#else
inline constexpr const char* kBuildArch = "unknown";
#endif

}  // namespace korvane
