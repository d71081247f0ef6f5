# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package is built by dpkg-buildpackage from debian/ (see
# debian/rules); this sets up its check. packaging/check-package.sh builds
# the package from a copy of the source tree for this build's service domain,
# runs lintian on it, checks its control fields and contents, unpacks it (or
# installs it, as root with CI=true) and probes the module from Pidgin's
# plugin folder with a headless libpurple.
pkg_get_variable(VELLOMAR_PIDGIN_PLUGINDIR pidgin plugindir)
if(NOT VELLOMAR_PIDGIN_PLUGINDIR)
  message(FATAL_ERROR "pkg-config names no plugindir for pidgin")
endif()

if(VELLOMAR_BUILD_TESTS)
  add_executable(vellomar_package_probe packaging/probe.cpp)
  # The module takes Pidgin's functions from the program that loads it: the
  # probe links the stand-ins and exports them.
  target_link_libraries(vellomar_package_probe PRIVATE vellomar_pidgin_standins
    PkgConfig::PURPLE PkgConfig::PIDGIN PkgConfig::GTK2 PkgConfig::GLIB)
  target_include_directories(vellomar_package_probe PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(vellomar_package_probe PROPERTIES ENABLE_EXPORTS ON)
  target_compile_definitions(vellomar_package_probe PRIVATE
    VELLOMAR_VERSION="${PROJECT_VERSION}")

  add_test(NAME package
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check-package.sh
      ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_BINARY_DIR} $<TARGET_FILE:vellomar_package_probe>
      ${VELLOMAR_PIDGIN_PLUGINDIR} ${VELLOMAR_SERVICE_DOMAIN} ${PROJECT_VERSION}
      ${PIDGIN_VERSION} ${PURPLE_VERSION})
  # A package of a sanitizer build is nothing anyone installs, so the check
  # counts with the end-to-end tests that the sanitizer run leaves out. It runs
  # alone: it builds the module again, and installing for real (CI) puts it
  # where a Pidgin started by another test would find it.
  set_tests_properties(package PROPERTIES
    LABELS "package;e2e"
    RUN_SERIAL TRUE
    TIMEOUT 600)
endif()
