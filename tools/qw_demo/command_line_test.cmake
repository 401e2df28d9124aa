# qw_demo's options are answered before anything is written: each case runs
# in an empty folder, which must still be empty after it.
#   cmake -DQW_DEMO=<qw_demo> -DWORK=<scratch folder> -P command_line_test.cmake
cmake_minimum_required(VERSION 3.20)
set(cases
  "--help|0|usage: qw_demo|stdout"
  "--version|0|qw_demo [0-9]+\\.[0-9]+\\.[0-9]+|stdout"
  "job.qw,--help|0|usage: qw_demo|stdout"
  "--bogus|2|qw_demo: unknown option '--bogus'.usage: qw_demo|stderr"
  "job.qw,-5|2|unknown option '-5'|stderr"
  "job.qw,0|2|usage: qw_demo|stderr"
  "|2|usage: qw_demo|stderr")
set(failures "")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 args)
  list(GET fields 1 code)
  list(GET fields 2 pattern)
  list(GET fields 3 stream)
  string(REPLACE "," ";" args "${args}")
  file(REMOVE_RECURSE "${WORK}")
  file(MAKE_DIRECTORY "${WORK}")
  execute_process(COMMAND "${QW_DEMO}" ${args} WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(stream STREQUAL "stdout")
    set(said "${out}")
    set(other "${err}")
  else()
    set(said "${err}")
    set(other "${out}")
  endif()
  file(GLOB left RELATIVE "${WORK}" "${WORK}/*")
  if(NOT got STREQUAL code)
    list(APPEND failures "'${entry}': exit ${got}, not ${code}")
  endif()
  if(NOT said MATCHES "${pattern}")
    list(APPEND failures "'${entry}': ${stream} does not say '${pattern}': ${said}")
  endif()
  if(NOT other STREQUAL "")
    list(APPEND failures "'${entry}': the other stream says: ${other}")
  endif()
  if(left)
    list(APPEND failures "'${entry}': wrote ${left}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failures)
  string(REPLACE ";" "\n  " text "${failures}")
  message(FATAL_ERROR "qw_demo's command line:\n  ${text}")
endif()
