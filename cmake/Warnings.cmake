# Flags shared by every target of the project (not by vendored code).
add_library(orvanta_options INTERFACE)
target_link_libraries(orvanta_options INTERFACE Threads::Threads)
target_compile_options(orvanta_options INTERFACE -pthread -Wall -Wextra -Wno-missing-field-initializers)
if(ORVANTA_WERROR)
  target_compile_options(orvanta_options INTERFACE -Werror)
endif()
if(ORVANTA_SANITIZE)
  target_compile_options(orvanta_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Linked at fixed addresses: the sanitizers' static data holds tens of millions of
  # pointers, and a position-independent program relocates them all at every start,
  # which doubles each test process's start time and the memory it holds.
  target_link_options(orvanta_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(ORVANTA_TSAN)
  # GCC warns that it cannot see fences; Asio pairs them with atomics it can see.
  target_compile_options(orvanta_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(orvanta_options INTERFACE -fsanitize=thread)
endif()
target_compile_definitions(orvanta_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_LIB
  ORVANTA_VERSION="${PROJECT_VERSION}")
target_include_directories(orvanta_options INTERFACE ${CMAKE_SOURCE_DIR}/src)

# Globs every source of one layer; new files are picked up at the next build.
function(orvanta_layer name dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  add_library(${name} STATIC ${_sources})
  target_link_libraries(${name} PUBLIC orvanta_options)
  target_precompile_headers(${name} REUSE_FROM orvanta_pch)
endfunction()
