# orvanta_embed_assets(<target> <SetName> <files...>)
#
# Compiles the files into <target> as one read-only table named <SetName>: entries
# keyed by file name (no folder part), sorted by name in byte order, each holding
# the file's bytes. The table is reached through
# orvanta::utils::assets::detail::<SetName>_files() (see src/utils/embedded_assets.hpp).
# The table is regenerated when a listed file changes; an empty list gives an empty set.

set(ORVANTA_EMBED_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/EmbedAssetsGen.cmake")

function(orvanta_embed_assets target set_name)
  if(NOT set_name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "orvanta_embed_assets: '${set_name}' is not a valid set name")
  endif()
  set(files "")
  set(names "")
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE)
    get_filename_component(name "${abs}" NAME)
    if(name IN_LIST names)
      message(FATAL_ERROR "orvanta_embed_assets: two files named '${name}' in ${set_name}")
    endif()
    list(APPEND names "${name}")
    list(APPEND files "${abs}")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${set_name}.cpp")
  # The list travels to the generator with "|" between entries.
  string(REPLACE ";" "|" files_arg "${files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DSET_NAME=${set_name}" "-DFILES=${files_arg}" "-DOUT=${out}"
            -P "${ORVANTA_EMBED_GENERATOR}"
    DEPENDS ${files} "${ORVANTA_EMBED_GENERATOR}"
    COMMENT "Embedding asset set ${set_name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
