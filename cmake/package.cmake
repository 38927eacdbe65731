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
include(CPack)
