# SPDX-License-Identifier: GPL-2.0-or-later
# `cmake --install` puts the module where the build says, for whoever runs
# it: with PLUGIN_DIR empty into the ~/.purple/plugins of the installing
# user's HOME (not the HOME of whoever configured the build), with its
# catalogues beside it in locale/, otherwise into PLUGIN_DIR, with its
# catalogues under LOCALE_DIR (the prefix's share/locale). Installs with
# another HOME, under a DESTDIR, and checks that the module and its
# catalogues, and nothing else, landed where they should.
#   cmake -DBUILD=DIR -DPLUGIN_DIR=DIR_OR_EMPTY -DLOCALE_DIR=DIR -DLANGUAGES=de;fr
#         -DWORK=SCRATCH -P install.cmake
file(REMOVE_RECURSE "${WORK}")
set(home "${WORK}/another-user")
set(root "${WORK}/root")
file(MAKE_DIRECTORY "${home}" "${root}")
if(PLUGIN_DIR)
  set(expected "${root}${PLUGIN_DIR}/vellomar.so")
  set(locale "${root}${LOCALE_DIR}")
else()
  set(expected "${root}${home}/.purple/plugins/vellomar.so")
  set(locale "${root}${home}/.purple/plugins/locale")
endif()
if(NOT LANGUAGES)
  message(FATAL_ERROR "no languages given: the module ships its catalogues")
endif()
foreach(lang IN LISTS LANGUAGES)
  list(APPEND expected "${locale}/${lang}/LC_MESSAGES/pidgin-vellomar.mo")
endforeach()
list(SORT expected)

# The install rules have no component of their own ("Unspecified"); naming it
# keeps this run's manifest apart from the install_manifest.txt of a real one.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "HOME=${home}" "DESTDIR=${root}"
          ${CMAKE_COMMAND} --install "${BUILD}" --component Unspecified
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false "${root}/*")
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "expected only ${expected}, installed: ${installed}\n${output}")
endif()
message(STATUS "installed ${expected}")
file(REMOVE_RECURSE "${WORK}")
