# The Debian package a player installs: the program, its desktop entry and icons (the install
# rules of src/app), the copyright and changelog Debian asks for, and the run-time dependencies.
# `scripts/package.sh DEPLOYMENT.json` configures a build with SLV_PACKAGE=ON and runs cpack;
# included only then, so ordinary builds install and build nothing of it.

include(GNUInstallDirs)

set(SLV_PACKAGE_NAME "solvane-roleplay-launcher")
set(SLV_PACKAGE_MAINTAINER "Solvane Roleplay <launcher@solvane-roleplay.org>"
    CACHE STRING "Maintainer field of the Debian package: the community that hands it out")

# A package is installed on players' machines: it is never built for the local stack, nor does it
# trust a certificate authority of its own (the player's trust store decides).
if(NOT SLV_BUILD_WINDOW)
  message(FATAL_ERROR "A package needs the launcher program: configure with SLV_BUILD_WINDOW=ON")
endif()
file(REAL_PATH "${SLV_DEPLOYMENT}" slv_chosen_deployment)
file(REAL_PATH "${PROJECT_SOURCE_DIR}/deploy/devstack.json" slv_stack_deployment)
if(slv_chosen_deployment STREQUAL slv_stack_deployment)
  message(FATAL_ERROR "deploy/devstack.json is the local development stack's; a package needs the community's "
                      "own deployment file (see deploy/example.json)")
endif()
file(READ "${SLV_DEPLOYMENT}" slv_package_json)
foreach(key extra_ca_file page_tls_certificate_file release_public_key_file)
  string(JSON value ERROR_VARIABLE missing GET "${slv_package_json}" ${key})
  if(NOT missing AND NOT value STREQUAL "")
    message(FATAL_ERROR "A package never trusts an extra certificate, but ${SLV_DEPLOYMENT} sets ${key}: remove it "
                        "and give the servers certificates that players' systems trust")
  endif()
endforeach()

# Debian wants a copyright file, a compressed changelog and a manual page with every package; gzip -n keeps the
# archive free of a time stamp, so the same sources give the same package.
set(slv_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/${SLV_PACKAGE_NAME}")
install(FILES "${PROJECT_SOURCE_DIR}/data/package/copyright" DESTINATION "${slv_doc_dir}")
set(slv_changelog "${CMAKE_BINARY_DIR}/package/changelog.gz")
configure_file("${PROJECT_SOURCE_DIR}/data/package/changelog.in" "${CMAKE_BINARY_DIR}/package/changelog" @ONLY)
add_custom_command(OUTPUT "${slv_changelog}"
  COMMAND gzip -9 -n -c "${CMAKE_BINARY_DIR}/package/changelog" > "${slv_changelog}"
  DEPENDS "${CMAKE_BINARY_DIR}/package/changelog" VERBATIM)
add_custom_target(slv_package_changelog ALL DEPENDS "${slv_changelog}")
install(FILES "${slv_changelog}" DESTINATION "${slv_doc_dir}")
set(slv_manual "${CMAKE_BINARY_DIR}/package/${SLV_PACKAGE_NAME}.6.gz")
add_custom_command(OUTPUT "${slv_manual}"
  COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/data/package/${SLV_PACKAGE_NAME}.6" > "${slv_manual}"
  DEPENDS "${PROJECT_SOURCE_DIR}/data/package/${SLV_PACKAGE_NAME}.6" VERBATIM)
add_custom_target(slv_package_manual ALL DEPENDS "${slv_manual}")
install(FILES "${slv_manual}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man6")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${SLV_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Solvane Roleplay")
set(CPACK_PACKAGE_CONTACT "${SLV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian keeps games, and their launchers, in /usr/games.
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.solvane-roleplay.org/" CACHE STRING "Homepage field of the package")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the program links (GTK 3, WebKitGTK 4.1, ICU, libcurl, ...) come from
# dpkg-shlibdeps with the versions this build needs; the rest are used at run time only.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-libav, wine, wine64")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wine32")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher for the Solvane Roleplay SA-MP community")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Installs and updates the community's copy of GTA: San Andreas, shows how many\n"
  "players are online and starts the SA-MP client through Wine.\n"
  ".\n"
  "The SA-MP client is a 32-bit Windows program: to play, install Wine's 32-bit\n"
  "part as well (wine32, after 'dpkg --add-architecture i386').")

# The apt repository the launcher updates from, as Chrome's and VS Code's packages do: the
# community's public key as a keyring of its own, and a source that only that key may sign
# (written by the maintainer scripts; data/package/postinst.in says why). Packaging inputs only:
# the program never reads them. Without both keys the package has no apt source, and takes away
# one that an earlier package of the community put in.
slv_json_get("${slv_package_json}" "" apt_repository SLV_APT_REPOSITORY)
slv_json_get("${slv_package_json}" "" apt_key_file slv_apt_key_file)
slv_json_get("${slv_package_json}" "" apt_suite SLV_APT_SUITE)
slv_json_get("${slv_package_json}" "" apt_component SLV_APT_COMPONENT)
if(NOT SLV_APT_REPOSITORY STREQUAL "" OR NOT slv_apt_key_file STREQUAL "")
  if(SLV_APT_REPOSITORY STREQUAL "" OR slv_apt_key_file STREQUAL "")
    message(FATAL_ERROR "${SLV_DEPLOYMENT} must name both apt_repository and apt_key_file, or neither: apt "
                        "takes a repository only with the key that signs it")
  endif()
  # The address goes into the source file as it stands: a plain http(s) URL, nothing a shell or
  # apt would read otherwise.
  if(NOT SLV_APT_REPOSITORY MATCHES "^https?://[A-Za-z0-9._~%+:/@-]+$")
    message(FATAL_ERROR "Deployment setting apt_repository is not an http or https address: ${SLV_APT_REPOSITORY}")
  endif()
  if(SLV_APT_SUITE STREQUAL "")
    set(SLV_APT_SUITE stable)
  endif()
  if(SLV_APT_COMPONENT STREQUAL "")
    set(SLV_APT_COMPONENT main)
  endif()
  foreach(name IN ITEMS "${SLV_APT_SUITE}" "${SLV_APT_COMPONENT}")
    if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._+-]*$")
      message(FATAL_ERROR "Deployment settings apt_suite and apt_component are letters, digits and . _ - + only")
    endif()
  endforeach()
  # Beside the deployment file, as a community keeps the two together.
  get_filename_component(slv_deployment_dir "${slv_chosen_deployment}" DIRECTORY)
  get_filename_component(slv_apt_key_file "${slv_apt_key_file}" ABSOLUTE BASE_DIR "${slv_deployment_dir}")
  if(NOT EXISTS "${slv_apt_key_file}" OR IS_DIRECTORY "${slv_apt_key_file}")
    message(FATAL_ERROR "Deployment setting apt_key_file names ${slv_apt_key_file}, which is not a file")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${slv_apt_key_file}")
  find_program(SLV_GPG gpg REQUIRED)
  # gpg needs a home folder of its own even to read a key; nothing is imported into it.
  set(slv_gpg_home "${CMAKE_BINARY_DIR}/package/gnupg")
  file(MAKE_DIRECTORY "${slv_gpg_home}")
  file(CHMOD "${slv_gpg_home}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND "${SLV_GPG}" --homedir "${slv_gpg_home}" --batch --with-colons --show-keys
                          "${slv_apt_key_file}"
    OUTPUT_VARIABLE slv_apt_key_listing ERROR_QUIET RESULT_VARIABLE slv_gpg_status)
  # A secret key would be handed to every player with the package.
  if(slv_apt_key_listing MATCHES "(^|\n)(sec|ssb):")
    message(FATAL_ERROR "apt_key_file ${slv_apt_key_file} holds a secret key: give the public key alone "
                        "(gpg --armor --export KEY-ID)")
  endif()
  if(NOT slv_gpg_status EQUAL 0 OR NOT slv_apt_key_listing MATCHES "(^|\n)pub:")
    message(FATAL_ERROR "apt_key_file ${slv_apt_key_file} is not an OpenPGP public key")
  endif()
  # apt reads a binary keyring for Signed-By; gpg --dearmor takes an ASCII-armoured key or passes a
  # binary one through.
  set(slv_apt_keyring "${CMAKE_BINARY_DIR}/package/${SLV_PACKAGE_NAME}.gpg")
  execute_process(COMMAND "${SLV_GPG}" --homedir "${slv_gpg_home}" --batch --yes --dearmor --output
                          "${slv_apt_keyring}" "${slv_apt_key_file}"
    RESULT_VARIABLE slv_gpg_status ERROR_VARIABLE slv_gpg_errors)
  if(NOT slv_gpg_status EQUAL 0)
    message(FATAL_ERROR "gpg could not read apt_key_file ${slv_apt_key_file}: ${slv_gpg_errors}")
  endif()
  install(FILES "${slv_apt_keyring}" DESTINATION "${CMAKE_INSTALL_DATADIR}/keyrings")
  foreach(script postinst postrm)
    configure_file("${PROJECT_SOURCE_DIR}/data/package/${script}.in" "${CMAKE_BINARY_DIR}/package/debian/${script}"
      @ONLY)
  endforeach()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/package/debian/postinst"
      "${CMAKE_BINARY_DIR}/package/debian/postrm")
else()
  configure_file("${PROJECT_SOURCE_DIR}/data/package/postinst-no-source.in"
    "${CMAKE_BINARY_DIR}/package/debian/postinst" @ONLY)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/package/debian/postinst")
endif()
include(CPack)
