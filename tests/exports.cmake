# SPDX-License-Identifier: GPL-2.0-or-later
# The module exports purple_init_plugin and nothing else of its own.
execute_process(COMMAND nm -D --defined-only ${MODULE}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  list(APPEND exported ${name})
endforeach()
if(NOT exported STREQUAL "purple_init_plugin")
  message(FATAL_ERROR "exported symbols: ${exported}")
endif()
message(STATUS "exports: ${exported}")
