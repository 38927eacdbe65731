# Reads the deployment settings file at configure time and writes a source file into the build
# folder that holds every value masked with the program's mask byte. Values never appear in the
# program in the clear, and nothing here prints them.

set(SLV_MASK_BYTE 0xA5 CACHE STRING "Mask byte for built-in values (must match unmask_builtin)")

set(SLV_DEPLOYMENT_KEYS
  update_host register_endpoint launcher_key discord_bot_token alert_channel_id discord_api_base
  client_argument extra_ca_file page_tls_certificate_file)
set(SLV_PAGE_KEYS
  website_url discord_invite_url tiktok_url tiktok_handle background_url video_url gallery_base_url
  icon_font_css_url web_font_css_url font_hosts)

function(slv_mask_bytes value out_var)
  string(HEX "${value}" hex)
  string(LENGTH "${hex}" len)
  set(bytes "")
  set(i 0)
  while(i LESS len)
    string(SUBSTRING "${hex}" ${i} 2 h)
    math(EXPR b "0x${h} ^ ${SLV_MASK_BYTE}" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND bytes "${b}, ")
    math(EXPR i "${i} + 2")
  endwhile()
  set(${out_var} "${bytes}" PARENT_SCOPE)
endfunction()

# Reads key `key` of `json` (optionally below `section`); missing keys read as empty.
function(slv_json_get json section key out_var)
  if(section)
    string(JSON v ERROR_VARIABLE err GET "${json}" "${section}" "${key}")
  else()
    string(JSON v ERROR_VARIABLE err GET "${json}" "${key}")
  endif()
  if(err)
    set(v "")
  endif()
  set(${out_var} "${v}" PARENT_SCOPE)
endfunction()

function(slv_generate_deployment deployment_file out_cpp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${deployment_file}")
  file(READ "${deployment_file}" json)
  get_filename_component(deploy_dir "${deployment_file}" DIRECTORY)

  set(body "")
  foreach(key IN LISTS SLV_DEPLOYMENT_KEYS)
    slv_json_get("${json}" "" ${key} v)
    # File settings are relative to the build folder, where the local stack keeps its state.
    if(v AND key MATCHES "_file$" AND NOT IS_ABSOLUTE "${v}")
      set(v "${CMAKE_BINARY_DIR}/${v}")
    endif()
    slv_mask_bytes("${v}" bytes)
    string(APPEND body "    s.${key} = unmask({${bytes}});\n")
  endforeach()
  foreach(key IN LISTS SLV_PAGE_KEYS)
    slv_json_get("${json}" page ${key} v)
    if(v MATCHES "[\"'<>`\\\\]")
      message(FATAL_ERROR "Deployment page setting ${key} holds a character that is not allowed in an address")
    endif()
    set(SLV_PAGE_${key} "${v}" PARENT_SCOPE)
    slv_mask_bytes("${v}" bytes)
    string(APPEND body "    s.page.${key} = unmask({${bytes}});\n")
  endforeach()

  set(content "// Generated from the deployment settings file; do not edit.\n#include \"core/deployment_settings.h\"\n\n#include <cstdint>\n#include <initializer_list>\n#include <vector>\n\nnamespace slv {\n\nnamespace {\n\nstd::string unmask(std::initializer_list<std::uint8_t> masked)\n{\n    const std::vector<std::uint8_t> bytes(masked);\n    return unmask_builtin(bytes);\n}\n\n} // namespace\n\nDeploymentSettings builtin_deployment()\n{\n    DeploymentSettings s;\n${body}    return s;\n}\n\n} // namespace slv\n")
  file(CONFIGURE OUTPUT "${out_cpp}" CONTENT "${content}" @ONLY)
endfunction()
