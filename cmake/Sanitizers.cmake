# KORVANE_SANITIZE is a list such as "address;undefined" or "thread"; it applies to
# every target so that libraries and tests agree on the instrumented runtime.
if(KORVANE_SANITIZE)
  list(JOIN KORVANE_SANITIZE "," _korvane_san)
  add_compile_options(-fsanitize=${_korvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_korvane_san})
  message(STATUS "Sanitizers: ${_korvane_san}")
endif()
if(KORVANE_FUZZ)
  # Everything is built with coverage for libFuzzer; the fuzz targets add the
  # driver. Alone, the fuzz build brings its own AddressSanitizer and
  # UndefinedBehaviorSanitizer; beside the tests it shares theirs.
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT KORVANE_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()
