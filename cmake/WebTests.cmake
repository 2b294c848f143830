# The web application's tests as CTest tests: Vitest for its logic, Playwright
# (Debian's chromium, no browser download) against the orvanta binary of this
# build. A Playwright run that only skips (no chromium) is reported as skipped.

set(_web "${PROJECT_SOURCE_DIR}/web")
add_test(NAME web_unit_tests
         COMMAND "${ORVANTA_NODE}" node_modules/vitest/vitest.mjs run
         WORKING_DIRECTORY "${_web}")
set_tests_properties(web_unit_tests PROPERTIES TIMEOUT 300)

# The specs run in shards of their own, so that CTest runs them beside each other and
# beside the C++ tests; the high cost makes CTest start them first, since together
# they are the longest part of the run.
set(_shards 3)
foreach(_i RANGE 1 ${_shards})
  add_test(NAME web_browser_tests_${_i}
           COMMAND "${ORVANTA_NODE}" node_modules/@playwright/test/cli.js test --shard=${_i}/${_shards}
                   --output "${CMAKE_BINARY_DIR}/web/test-results-${_i}"
           WORKING_DIRECTORY "${_web}")
  set_tests_properties(web_browser_tests_${_i} PROPERTIES
    TIMEOUT 1800
    COST 100000
    ENVIRONMENT "ORVANTA_BIN=$<TARGET_FILE:orvanta>;PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1"
    SKIP_REGULAR_EXPRESSION "browser tests skipped:")
endforeach()
