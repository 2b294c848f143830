# A libFuzzer build (clang only): every library gets coverage instrumentation with
# AddressSanitizer and UndefinedBehaviorSanitizer, and only the fuzz targets are built
# on top. Clang 14's function-type check misfires on coroutine frames, so it is off.
option(ORVANTA_FUZZ "Build the libFuzzer targets (clang; tests and benchmarks are not built)" OFF)
if(ORVANTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANTA_FUZZ needs clang (CC=clang-14 CXX=clang++-14)")
  endif()
  if(ORVANTA_SANITIZE OR ORVANTA_TSAN)
    message(FATAL_ERROR "ORVANTA_FUZZ brings its own sanitizers")
  endif()
  target_compile_options(orvanta_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined)
  set(ORVANTA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(ORVANTA_BUILD_BENCH OFF CACHE BOOL "" FORCE)
endif()
