# One warning set for every target of ours; third-party headers come in as system headers.
add_library(slv_warnings INTERFACE)
target_compile_options(slv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wnon-virtual-dtor
  -Wold-style-cast -Woverloaded-virtual)

# Adds a static library for one folder under src/ with the project's defaults.
function(slv_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PRIVATE slv_warnings)
  slv_use_library_pch(${name})
endfunction()
