# SPDX-License-Identifier: GPL-2.0-or-later
# cmake -DSOURCE=... -DWORK=... -P strict_ci.cmake
#
# Under CI=true a configure step that would leave tests out fails, naming
# what is missing; without CI it warns and goes on. Each case configures the
# tree afresh in WORK with one library hidden from find_package.
foreach(var SOURCE WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "strict_ci.cmake needs -D${var}=...")
  endif()
endforeach()

function(configure ci hidden result_var output_var)
  file(REMOVE_RECURSE ${WORK})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env CI=${ci}
            ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_DISABLE_FIND_PACKAGE_${hidden}=ON
            -DVELLOMAR_PACKAGING=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(REMOVE_RECURSE ${WORK})
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(case "GTest;GoogleTest not found" "benchmark;Google Benchmark not found")
  list(GET case 0 hidden)
  list(GET case 1 said)
  configure(true ${hidden} result output)
  if(result EQUAL 0)
    string(APPEND failures "CI=true, without ${hidden}: configured\n")
  elseif(NOT output MATCHES "${said}")
    string(APPEND failures "CI=true, without ${hidden}: failed without \"${said}\":\n${output}\n")
  endif()
endforeach()
# Outside CI the same is a warning: building just the module works.
configure(false benchmark result output)
if(NOT result EQUAL 0 OR NOT output MATCHES "Google Benchmark not found")
  string(APPEND failures "without CI, without benchmark: not a warning (${result}):\n${output}\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
