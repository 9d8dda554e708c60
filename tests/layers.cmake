# Builds each probe of tests/CMakeLists.txt (kf_layer_probe) in the build
# folder BUILD, and checks that it builds, or that it is refused for the very
# header it includes, not found. PROBES: target:header:builds|refused, ...
set(failures 0)
foreach(probe ${PROBES})
  string(REPLACE ":" ";" fields ${probe})
  list(GET fields 0 target)
  list(GET fields 1 header)
  list(GET fields 2 outcome)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REPLACE "." "\\." pattern ${header})
  # GCC: "Screen.h: No such file or directory"; clang: "'Screen.h' file not found"
  set(ok FALSE)
  if(outcome STREQUAL "builds" AND result EQUAL 0)
    set(ok TRUE)
  elseif(outcome STREQUAL "refused" AND NOT result EQUAL 0
         AND output MATCHES "${pattern}'?:? (No such file or directory|file not found)")
    set(ok TRUE)
  endif()
  if(ok)
    message(STATUS "${target}: ${outcome}, as it should")
  else()
    message(STATUS "${target}: expected to be ${outcome}, exit ${result}:\n${output}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures} probe(s) of the layers' order came out otherwise")
endif()
