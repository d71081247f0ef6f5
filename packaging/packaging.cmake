# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package: `cpack -G DEB` (or plain `cpack`) in the build folder
# writes pidgin-vellomar_<version>_<arch>.deb, which installs the module into
# the folder where Debian's Pidgin looks for system-wide plugins.

# Pidgin's plugin folder as its own pkg-config file states it, made relative
# to Pidgin's prefix so the package lays it under /usr without recording any
# path of the build machine.
pkg_get_variable(VELLOMAR_PIDGIN_PLUGINDIR pidgin plugindir)
pkg_get_variable(VELLOMAR_PIDGIN_PREFIX pidgin prefix)
if(NOT VELLOMAR_PIDGIN_PLUGINDIR OR NOT VELLOMAR_PIDGIN_PREFIX)
  message(FATAL_ERROR "pkg-config names no plugindir or prefix for pidgin")
endif()
file(RELATIVE_PATH VELLOMAR_PACKAGE_PLUGINDIR "${VELLOMAR_PIDGIN_PREFIX}" "${VELLOMAR_PIDGIN_PLUGINDIR}")
if(VELLOMAR_PACKAGE_PLUGINDIR MATCHES "^\\.\\./")
  message(FATAL_ERROR "Pidgin's plugindir ${VELLOMAR_PIDGIN_PLUGINDIR} lies outside its prefix ${VELLOMAR_PIDGIN_PREFIX}")
endif()

# A component of its own, left out of a plain `cmake --install` (which keeps
# installing into VELLOMAR_PLUGIN_DIR, by default the user's ~/.purple/plugins).
# The package installs only this component.
install(TARGETS vellomar
  LIBRARY DESTINATION ${VELLOMAR_PACKAGE_PLUGINDIR}
  # Like Pidgin's own plugins: a loadable module, not a program.
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT system_plugin
  EXCLUDE_FROM_ALL)

# libpurple refuses a plugin built against a newer minor version than its own,
# or another major version; the module also reads Pidgin's own structures.
# vellomar_depends(OUT PACKAGE VERSION): "PACKAGE (>= 2.14), PACKAGE (<< 3)"
# for a VERSION 2.14.x built against.
function(vellomar_depends out package version)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "no version to depend on for ${package}: '${version}'")
  endif()
  math(EXPR next_major "${CMAKE_MATCH_1} + 1")
  set(${out} "${package} (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}), ${package} (<< ${next_major})"
    PARENT_SCOPE)
endfunction()
vellomar_depends(_vellomar_pidgin_depends pidgin "${PIDGIN_VERSION}")
vellomar_depends(_vellomar_purple_depends libpurple0 "${PURPLE_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pidgin-vellomar)
set(CPACK_PACKAGE_VENDOR "Zennory")
set(CPACK_PACKAGE_CONTACT "Zennory <support@zennory.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Pidgin plugin for the Vellomar VR service (${VELLOMAR_SERVICE_DOMAIN})")
set(CPACK_PACKAGE_DESCRIPTION
  "Enhanced feature support for Vellomar VR system in Pidgin: repeats the new
chat alert until a chat is answered, shows the transcript of a transferred
chat in-line, approves buddy subscription requests on the service's accounts,
and offers a 140 character countdown and XMPP gone notifications.
.
Built for the service domain ${VELLOMAR_SERVICE_DOMAIN}: service accounts are
on ${VELLOMAR_SERVICE_DOMAIN}, callers chat from chat.${VELLOMAR_SERVICE_DOMAIN}.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.vellomar.example/")
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "${_vellomar_pidgin_depends}, ${_vellomar_purple_depends}")
# The libraries the module links (libstdc++, GLib, GTK+) from the binary itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};system_plugin;/")
set(CPACK_PACKAGING_INSTALL_PREFIX "${VELLOMAR_PIDGIN_PREFIX}")
include(CPack)

# The check of the built package: packaging/check-package.sh builds it,
# unpacks it (or installs it, as root with CI=true) and probes the module from
# Pidgin's plugin folder with a headless libpurple.
if(VELLOMAR_BUILD_TESTS)
  add_executable(vellomar_package_probe packaging/probe.cpp)
  target_link_libraries(vellomar_package_probe PRIVATE
    PkgConfig::PURPLE PkgConfig::PIDGIN PkgConfig::GTK2 PkgConfig::GLIB)
  # The module takes Pidgin's functions from the program that loads it.
  target_include_directories(vellomar_package_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(vellomar_package_probe PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(vellomar_package_probe PRIVATE
    VELLOMAR_VERSION="${PROJECT_VERSION}")
  add_dependencies(vellomar_package_probe vellomar)

  add_test(NAME package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-package.sh
      ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} $<TARGET_FILE:vellomar_package_probe>
      ${VELLOMAR_PIDGIN_PLUGINDIR} ${VELLOMAR_SERVICE_DOMAIN})
  # A package of a sanitizer build is nothing anyone installs, so the check
  # counts with the end-to-end tests that the sanitizer run leaves out. It runs
  # alone: installing for real (CI) puts the module where a Pidgin started by
  # another test would find it.
  set_tests_properties(package PROPERTIES
    LABELS "package;e2e"
    RUN_SERIAL TRUE
    TIMEOUT 300)
endif()
