# korvane_library(NAME DEPS ... [PCH header ...]) builds src/NAME as the static
# library korvane_NAME. It uses the libraries' shared precompiled header, or,
# when PCH names third-party headers, one of its own with those beside the
# common ones (cmake/Precompiled.cmake).
#
# Sources are the .cpp files of the folder itself, plus the platform folder:
#   linux/*.cpp            only on Linux
#   windows/*_win.cpp      only on Windows (they call the Windows API)
#   windows/*.cpp (others) everywhere: pure helpers such as command texts, tested on Linux
function(korvane_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PCH" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${name})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB win_all CONFIGURE_DEPENDS ${dir}/windows/*.cpp)
  file(GLOB win_api CONFIGURE_DEPENDS ${dir}/windows/*_win.cpp)
  if(win_api)
    list(REMOVE_ITEM win_all ${win_api})
  endif()
  list(APPEND sources ${win_all})
  if(WIN32)
    list(APPEND sources ${win_api})
  else()
    file(GLOB linux_sources CONFIGURE_DEPENDS ${dir}/linux/*.cpp)
    list(APPEND sources ${linux_sources})
  endif()
  if(NOT sources)
    # A library whose folder has no sources yet is header-only (or still empty).
    add_library(korvane_${name} INTERFACE)
    target_include_directories(korvane_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(korvane_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(korvane_${name} STATIC ${sources})
  target_include_directories(korvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(korvane_${name} PUBLIC ${ARG_DEPS})
  korvane_target_defaults(korvane_${name})
  if(ARG_PCH)
    korvane_precompile(korvane_${name} ${ARG_PCH})
  else()
    korvane_share_pch(korvane_${name})
  endif()
  if(KORVANE_FUZZ_ONLY)
    # The fuzz build makes only the fuzz targets and the libraries they link.
    set_target_properties(korvane_${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# korvane_test_suite(NAME DIR LIBS ...) builds every .cpp of DIR into one GoogleTest
# executable and registers its tests with CTest under the given label.
function(korvane_test_suite name dir)
  cmake_parse_arguments(ARG "" "LABEL" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} korvane_testing GTest::gmock GTest::gtest_main)
  korvane_target_defaults(${name})
  korvane_test_program_options(${name})
  korvane_share_test_pch(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
endfunction()
