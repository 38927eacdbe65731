# Compiles a folder of page files into the program. At build time the slv_embed_assets tool
# compresses every file under the folder into a generated source file in the build folder and
# fills the page tokens %%SLV_PAGE_<KEY>%% of its HTML files with the deployment's page values.
#
#   slv_embed_assets(<library> DIRECTORY <folder> FUNCTION <name>)
#
# makes a static library whose function `std::span<const slv::EmbeddedAsset> slv::<name>()`
# returns the files (see src/shell/embedded_assets.h).
include(deployment)

function(slv_embed_assets target)
  cmake_parse_arguments(E "" "DIRECTORY;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${E_DIRECTORY}/*")

  # The page values go to the tool through a file, not its command line.
  set(values "${CMAKE_CURRENT_BINARY_DIR}/${target}_page_values.txt")
  set(content "")
  foreach(key IN LISTS SLV_PAGE_KEYS)
    string(TOUPPER "${key}" upper)
    string(APPEND content "${upper}\t${SLV_PAGE_${key}}\n")
  endforeach()
  file(WRITE "${values}.new" "${content}")
  configure_file("${values}.new" "${values}" COPYONLY)

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${SLV_EMBED_TOOL}" assets "${E_DIRECTORY}" "${values}" "${E_FUNCTION}" "${out}"
    DEPENDS slv_embed_assets "${SLV_EMBED_TOOL}" ${files} "${values}"
    COMMENT "Packing ${E_DIRECTORY} into the program"
    VERBATIM)
  add_library(${target} STATIC "${out}")
  target_link_libraries(${target} PUBLIC slv_page_files)
endfunction()

# Turns a square PNG into raw RGBA pixels compiled into the program:
#   slv_embed_icon(<output.cpp> PNG <file> SIZE <n> FUNCTION <name>)
# A missing PNG gives a plain square, so the program builds before its artwork exists.
function(slv_embed_icon out)
  cmake_parse_arguments(I "" "PNG;SIZE;FUNCTION" "" ${ARGN})
  if(EXISTS "${I_PNG}")
    set(source "${I_PNG}")
    set(depends "${I_PNG}")
  else()
    message(WARNING "Window icon ${I_PNG} is missing; building a plain one")
    set(source "-")
    set(depends "")
  endif()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${SLV_EMBED_TOOL}" icon "${source}" "${I_SIZE}" "${I_FUNCTION}" "${out}"
    DEPENDS slv_embed_assets "${SLV_EMBED_TOOL}" ${depends}
    COMMENT "Packing the window icon into the program"
    VERBATIM)
endfunction()
