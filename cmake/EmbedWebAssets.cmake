# orvanta_embed_web_app(<target> <web-folder>)
#
# Builds the web application in <web-folder> (type check, then the Vite build)
# into the build tree and compiles its output into <target> as the web
# application's table: records sorted by relative path (with "/" between
# folders), each with its SHA-256, modification time and bytes. The bytes are
# pulled in with the assembler's .incbin, so even a large build output embeds
# quickly. Reached through orvanta::server::web_assets() (src/server/web_assets.hpp).
#
# The packages come from `npm ci` (scripts/setup); the output is never committed.

set(ORVANTA_WEB_EMBED_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/EmbedWebAssetsGen.cmake")

function(orvanta_embed_web_app target web_dir)
  find_program(ORVANTA_NODE node)
  if(NOT ORVANTA_NODE)
    message(FATAL_ERROR "node is needed to build the web application: run scripts/setup")
  endif()
  if(NOT EXISTS "${web_dir}/node_modules/.package-lock.json")
    message(FATAL_ERROR "${web_dir}/node_modules is missing: run scripts/setup (it runs npm ci there)")
  endif()

  set(dist "${CMAKE_BINARY_DIR}/web/dist")
  set(stamp "${CMAKE_BINARY_DIR}/web/dist.stamp")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
       "${web_dir}/src/*" "${web_dir}/public/*")
  list(FILTER sources EXCLUDE REGEX "\\.test\\.tsx?$")
  list(APPEND sources "${web_dir}/index.html" "${web_dir}/package-lock.json" "${web_dir}/vite.config.ts"
       "${web_dir}/tsconfig.json")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${ORVANTA_NODE}" node_modules/typescript/bin/tsc -p tsconfig.json --noEmit
    COMMAND "${ORVANTA_NODE}" node_modules/vite/bin/vite.js build --logLevel warn
            --outDir "${dist}" --emptyOutDir
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${web_dir}"
    DEPENDS ${sources}
    COMMENT "Building the web application"
    VERBATIM)

  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/web_assets.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${dist}" "-DOUT=${out}" -P "${ORVANTA_WEB_EMBED_GENERATOR}"
    DEPENDS "${stamp}" "${ORVANTA_WEB_EMBED_GENERATOR}"
    COMMENT "Embedding the web application"
    VERBATIM)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${stamp}" SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()
