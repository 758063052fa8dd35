# zorva_embed(<target> <symbol> FILES <file>...)
#
# Builds static library <target> that carries the bytes of the given files,
# unchanged, in the program. Its public header <zorva/embedded/<symbol>.hpp>
# declares, in namespace zorva::embedded:
#
#   std::span<const EmbeddedFile> <symbol>();              // in the order given
#   std::optional<std::string_view> <symbol>_file(std::string_view name);
#
# where EmbeddedFile is {name: the file's base name, bytes}. The source is
# written at build time by embed_generate.cmake as string-literal chunks
# (quick to compile, no xxd); editing an input file regenerates it.
set(ZORVA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(zorva_embed target symbol)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  if(NOT E_FILES)
    message(FATAL_ERROR "zorva_embed(${target}): no FILES")
  endif()
  if(NOT symbol MATCHES "^[a-z_][a-z0-9_]*$")
    message(FATAL_ERROR "zorva_embed(${target}): symbol '${symbol}' is not a C++ identifier")
  endif()
  set(files)
  foreach(f IN LISTS E_FILES)
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${abs})
  endforeach()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embed)
  set(hpp ${dir}/include/zorva/embedded/${symbol}.hpp)
  set(cpp ${dir}/${symbol}.cpp)
  string(REPLACE ";" "|" file_arg "${files}")
  add_custom_command(
    OUTPUT ${hpp} ${cpp}
    COMMAND ${CMAKE_COMMAND} -DSYMBOL=${symbol} "-DFILES=${file_arg}"
            -DOUT_HPP=${hpp} -DOUT_CPP=${cpp} -P ${ZORVA_EMBED_SCRIPT}
    DEPENDS ${files} ${ZORVA_EMBED_SCRIPT}
    COMMENT "Embedding ${symbol} (${target})"
    VERBATIM)
  add_library(${target} STATIC ${cpp} ${hpp})
  target_include_directories(${target} PUBLIC ${dir}/include)
endfunction()
