# Which deployment file a configuration may be built with. Only a development build (Debug) may
# fall back to the local stack's file and trust a CA or page certificate of its own; any other
# build must name its file, and that file may not add trust: a release that trusted the local
# stack's CA would accept it for every host.
#
# Also runs as a script, for the tests:
#   cmake -DBUILD_TYPE=Release -DDEPLOYMENT=file.json -P cmake/deployment_rules.cmake

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(SLV_DEVELOPMENT_BUILD_TYPES Debug)
set(SLV_TRUST_KEYS extra_ca_file page_tls_certificate_file release_public_key_file)

# Sets `out_var` to the file to build with, or stops with the reason.
function(slv_choose_deployment build_type deployment_file default_file out_var)
  if(build_type IN_LIST SLV_DEVELOPMENT_BUILD_TYPES)
    if(NOT deployment_file)
      set(deployment_file "${default_file}")
    endif()
    set(${out_var} "${deployment_file}" PARENT_SCOPE)
    return()
  endif()
  if(NOT deployment_file)
    message(FATAL_ERROR "A ${build_type} build needs its deployment file: configure with -DSLV_DEPLOYMENT=FILE "
                        "(deploy/example.json shows the keys). Only Debug builds use the local stack's file.")
  endif()
  file(READ "${deployment_file}" json)
  foreach(key IN LISTS SLV_TRUST_KEYS)
    string(JSON value ERROR_VARIABLE missing GET "${json}" "${key}")
    if(NOT missing AND NOT value STREQUAL "")
      message(FATAL_ERROR "Deployment setting ${key} is for development builds only; a ${build_type} build "
                          "trusts the system's certificate store alone. Leave it empty in ${deployment_file}.")
    endif()
  endforeach()
  set(${out_var} "${deployment_file}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  slv_choose_deployment("${BUILD_TYPE}" "${DEPLOYMENT}" "${DEFAULT}" chosen)
  message(STATUS "deployment: ${chosen}")
endif()
