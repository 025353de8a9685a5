# Project-wide warning flags, applied per target by korvane_target_defaults().
function(korvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
    -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
    # Designated initializers deliberately leave the other members at their
    # defaults; GCC 12 still flags them as missing.
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
  else()
    target_compile_options(${target} PRIVATE -Wshadow-uncaptured-local)
  endif()
  if(KORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Test programs of an optimised build are compiled at -O1: the code under test
# keeps the configuration's optimisation (the libraries), while the test code,
# mostly GoogleTest and GoogleMock templates, compiles about a fifth faster.
function(korvane_test_program_options target)
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()
