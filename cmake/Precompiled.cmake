# Precompiled headers: the standard and third-party headers that nearly every
# file of a target parses again. They cut the compile time of a cold build;
# KORVANE_PCH=OFF builds without them (every file still includes what it uses,
# so the tree builds either way).
option(KORVANE_PCH "Precompile the heavy standard and third-party headers" ON)

set(KORVANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>
  <fmt/format.h>)

# korvane_precompile(TARGET [header ...]) precompiles the common standard headers
# and the given extra headers for TARGET.
function(korvane_precompile target)
  if(NOT KORVANE_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${KORVANE_PCH_STD} ${ARGN})
endfunction()
