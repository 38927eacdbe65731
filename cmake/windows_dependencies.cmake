# Libraries of the Windows build, found in the mingw-w64 root and in the folder that
# scripts/build-mingw-deps.sh fills (see cmake/mingw-w64.cmake).
find_path(SLV_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${SLV_JSON_INCLUDE_DIR}")

find_path(SLV_EXPECTED_INCLUDE_DIR tl/expected.hpp REQUIRED)
add_library(tl::expected INTERFACE IMPORTED)
set_target_properties(tl::expected PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${SLV_EXPECTED_INCLUDE_DIR}")

# Linked in: Windows has no zlib1.dll of its own (Wine does, which hides a missing one in tests).
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED GLOBAL)
find_package(BZip2 REQUIRED GLOBAL)
find_path(SLV_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
find_library(SLV_ZSTD_LIBRARY NAMES libzstd.a REQUIRED)
add_library(zstd::libzstd_static STATIC IMPORTED GLOBAL)
set_target_properties(zstd::libzstd_static PROPERTIES
  IMPORTED_LOCATION "${SLV_ZSTD_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${SLV_ZSTD_INCLUDE_DIR}")

find_path(SLV_SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SLV_SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
add_library(sodium::sodium STATIC IMPORTED GLOBAL)
set_target_properties(sodium::sodium PROPERTIES
  IMPORTED_LOCATION "${SLV_SODIUM_LIBRARY}" INTERFACE_INCLUDE_DIRECTORIES "${SLV_SODIUM_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC INTERFACE_LINK_LIBRARIES advapi32)

# Tests run under Wine, each in the build's own prefix, with a keeper program that holds Wine's
# services up for the run (cmake/wine-emulator.sh, tests/windows).
set(SLV_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(SLV_WINE_KEEPER "${CMAKE_BINARY_DIR}/tests/windows/slv_wine_keeper.exe")
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/cmake/wine-emulator.sh;${SLV_WINE_PREFIX};${SLV_WINE_KEEPER}")
