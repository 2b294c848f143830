# Writes a C++ source holding every migration script of DIR as bytes, with its
# version and description taken from the file name "<version>_<description>.sql"
# (underscores in the description stand for blanks), and its SHA-384.
# Usage: cmake -DDIR=<folder> -DOUT=<file.cpp> -P embed_migrations.cmake
file(GLOB _scripts "${DIR}/*.sql")
list(SORT _scripts)

set(_arrays "")
set(_entries "")
set(_count 0)
foreach(_script IN LISTS _scripts)
  get_filename_component(_name "${_script}" NAME)
  if(NOT _name MATCHES "^([0-9]+)_(.+)\\.sql$")
    message(FATAL_ERROR "migration file name not of the form <version>_<description>.sql: ${_name}")
  endif()
  set(_version "${CMAKE_MATCH_1}")
  string(REPLACE "_" " " _description "${CMAKE_MATCH_2}")
  file(READ "${_script}" _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  # The checksum the runner records and compares, hashed here once rather than at
  # every start.
  file(SHA384 "${_script}" _sum)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _sum_bytes "${_sum}")
  string(APPEND _arrays "const unsigned char kScript${_version}[] = {${_bytes}0x00};\n")
  string(APPEND _arrays "const std::uint8_t kChecksum${_version}[48] = {${_sum_bytes}};\n")
  string(APPEND _entries "    {${_version}LL, \"${_description}\", std::string_view(reinterpret_cast<const char*>(kScript${_version}), ${_size}), kChecksum${_version}},\n")
  math(EXPR _count "${_count} + 1")
endforeach()

set(_content "// Generated from src/db/migrations by embed_migrations.cmake; do not edit.
#include \"db/migrations.hpp\"

namespace orvanta::db::detail {
namespace {
${_arrays}}  // namespace

extern const EmbeddedScript kEmbeddedScripts[] = {
${_entries}};
extern const std::size_t kEmbeddedScriptCount = ${_count};

}  // namespace orvanta::db::detail
")

file(WRITE "${OUT}" "${_content}")
