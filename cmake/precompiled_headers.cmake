# Precompiled headers. Most of a clean build's compile time went into parsing the same heavy
# headers again in every file: GoogleTest, nlohmann-json, cpp-httplib and the standard library.
# Each header set is compiled once, in a target of its own, and every library or test program
# reuses it; one per target would cost about as much as it saves. The sets hold standard and
# third-party headers only, never a system's own, so portable code still names every OS header
# it uses. GCC only: clang builds (the fuzzers) compile as before.
option(SLV_PRECOMPILED_HEADERS "Reuse precompiled common headers (GCC builds)" ON)
set(SLV_USE_PCH OFF)
if(SLV_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(SLV_USE_PCH ON)
endif()

set(slv_common_pch_headers
  <algorithm> <array> <chrono> <cstdint> <filesystem> <functional> <memory> <mutex> <optional> <span>
  <string> <string_view> <system_error> <thread> <utility> <vector>
  <tl/expected.hpp> <nlohmann/json.hpp>)

if(SLV_USE_PCH)
  # The compile options that decide whether a precompiled header fits (threads, warnings, the
  # toolchain's definitions) come from the same targets the reusing ones link.
  add_library(slv_library_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp")
  target_link_libraries(slv_library_pch PRIVATE tl::expected nlohmann_json::nlohmann_json Threads::Threads
                        slv_warnings)
  target_precompile_headers(slv_library_pch PRIVATE ${slv_common_pch_headers})
endif()

# Lets a library, tool or program reuse the common headers.
function(slv_use_library_pch target)
  if(SLV_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM slv_library_pch)
  endif()
endfunction()

# The test programs' set: the common headers and GoogleTest, and on Linux the HTTPS test server's
# cpp-httplib. Defined once the test support library exists (tests/support).
function(slv_add_test_pch)
  if(NOT SLV_USE_PCH)
    return()
  endif()
  add_library(slv_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp")
  set(headers ${slv_common_pch_headers} <fstream> <sstream> <stdexcept> <gtest/gtest.h>)
  set(libs tl::expected nlohmann_json::nlohmann_json Threads::Threads GTest::gtest slv_warnings)
  if(NOT WIN32)
    list(APPEND headers <httplib.h>)
    list(APPEND libs PkgConfig::CPP_HTTPLIB OpenSSL::SSL)
  endif()
  target_link_libraries(slv_test_pch PRIVATE ${libs})
  target_precompile_headers(slv_test_pch PRIVATE ${headers})
endfunction()

function(slv_use_test_pch target)
  if(SLV_USE_PCH)
    target_precompile_headers(${target} REUSE_FROM slv_test_pch)
  endif()
endfunction()
