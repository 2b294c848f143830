# orvanta_embed_web_assets(<target> <folder>)
#
# Compiles every file under <folder> into <target> as the web application's
# table: records sorted by relative path (with "/" between folders), each with
# its SHA-256, modification time and bytes. The bytes are pulled in with the
# assembler's .incbin, so even a large build output embeds quickly. Reached
# through orvanta::server::web_assets() (src/server/web_assets.hpp).

set(ORVANTA_WEB_EMBED_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/EmbedWebAssetsGen.cmake")

function(orvanta_embed_web_assets target folder)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${folder}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/web_assets.cpp")
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DROOT=${folder}" "-DFILES=${files_arg}" "-DOUT=${out}"
            -P "${ORVANTA_WEB_EMBED_GENERATOR}"
    DEPENDS ${files} "${ORVANTA_WEB_EMBED_GENERATOR}"
    COMMENT "Embedding the web application"
    VERBATIM)
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${files}" SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()
