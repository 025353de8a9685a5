// The build folder of the running test program, from which integration and
// end-to-end tests start the built programs (<build>/src/korvane, ...). Every
// test program lives in <build>/tests/, so the folder is found from the
// program's own path rather than compiled in: objects built in one clone of the
// tree stay reusable from the compiler cache in another.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace korvane::testing {

inline std::string buildDir() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  return program.parent_path().parent_path().string();
}

}  // namespace korvane::testing
