# Precompiled headers: the standard and third-party headers that nearly every
# file parses again. They cut the compile time of a cold build;
# KORVANE_PCH=OFF builds without them (every file still includes what it uses,
# so the tree builds either way).
#
# Building a precompiled header costs as much as several ordinary files, so
# every library shares one and every test program shares another
# (REUSE_FROM), each built once per configuration. A shared header stays valid
# for a target as long as the macros it sees are a subset of the target's own:
# the extra ones a target defines (the HTTP library's options) appear in none
# of the precompiled headers.
option(KORVANE_PCH "Precompile the heavy standard and third-party headers" ON)

set(KORVANE_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread> <vector>
  <fmt/format.h>)

# Makes the target that builds one shared precompiled header, from an empty
# source, with the compile options and macros every user of it has too.
function(_korvane_pch_donor donor)
  cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
  if(TARGET ${donor})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/${donor}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Builds the shared precompiled header; no code of its own.\n")
  endif()
  add_library(${donor} OBJECT ${source})
  target_link_libraries(${donor} PRIVATE ${ARG_LIBS})
  korvane_target_defaults(${donor})
  target_precompile_headers(${donor} PRIVATE ${KORVANE_PCH_STD} ${ARG_HEADERS})
  if(KORVANE_FUZZ_ONLY)
    set_target_properties(${donor} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# korvane_precompile(TARGET [header ...]) gives TARGET a precompiled header of
# its own: the common standard headers and the given extra headers.
function(korvane_precompile target)
  if(NOT KORVANE_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${KORVANE_PCH_STD} ${ARGN})
endfunction()

# korvane_share_pch(TARGET) lets a library or program use the precompiled
# standard headers that the libraries share.
function(korvane_share_pch target)
  if(NOT KORVANE_PCH)
    return()
  endif()
  _korvane_pch_donor(korvane_pch_libraries LIBS fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM korvane_pch_libraries)
endfunction()

# korvane_share_test_pch(TARGET) lets a test program use the precompiled
# standard headers and GoogleTest/GoogleMock that the test programs share.
function(korvane_share_test_pch target)
  if(NOT KORVANE_PCH)
    return()
  endif()
  if(NOT TARGET korvane_pch_tests)
    _korvane_pch_donor(korvane_pch_tests LIBS fmt::fmt GTest::gmock GTest::gtest
      HEADERS <gmock/gmock.h> <gtest/gtest.h>)
    korvane_test_program_options(korvane_pch_tests)
  endif()
  target_precompile_headers(${target} REUSE_FROM korvane_pch_tests)
endfunction()
