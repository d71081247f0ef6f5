# SPDX-License-Identifier: GPL-2.0-or-later
# cmake -DHOME_DIR=... -DMODE=make|check -P test_folders.cmake
#
# The private home every test runs with (CMakeLists.txt, VELLOMAR_TEST_HOME):
#   make   makes it, its XDG folders and its temporary folder (emptied: what
#          an interrupted run left there is not this run's);
#   check  fails, naming them, on files a test left in the temporary folder,
#          which every test and every program it starts cleans up after
#          itself.
foreach(var HOME_DIR MODE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "test_folders.cmake needs -D${var}=...")
  endif()
endforeach()
set(tmp ${HOME_DIR}/tmp)

if(MODE STREQUAL "make")
  file(REMOVE_RECURSE ${tmp})
  file(MAKE_DIRECTORY ${HOME_DIR}/.cache ${HOME_DIR}/.config ${HOME_DIR}/.local/share
    ${HOME_DIR}/.local/state ${HOME_DIR}/runtime ${tmp})
  # As a session's runtime folder must be, or its users refuse it.
  file(CHMOD ${HOME_DIR}/runtime DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
elseif(MODE STREQUAL "check")
  file(GLOB left RELATIVE ${tmp} ${tmp}/* ${tmp}/.*)
  if(left)
    list(JOIN left ", " names)
    message(FATAL_ERROR "the tests left in ${tmp}: ${names}")
  endif()
  message(STATUS "nothing left in ${tmp}")
else()
  message(FATAL_ERROR "MODE is make or check, not ${MODE}")
endif()
