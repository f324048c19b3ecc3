# Configures the service settings alone (settings/) with one case's values and checks the
# outcome: EXPECTED is "ok", or the reason the configure step must refuse the address with.
#   cmake -DQUARN_SOURCE_DIR=... -DWORK_DIR=... -DEXPECTED=... -DSETTINGS=a&b -P api_base_case.cmake
string(REPLACE "&" ";" settings "${SETTINGS}")
# A folder of this run's own below WORK_DIR, so that two runs of the suite can share one build.
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND mktemp -d ${WORK_DIR}/run-XXXXXX OUTPUT_VARIABLE WORK_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/settings -B ${WORK_DIR} -G Ninja
          -DQUARN_SOURCE_DIR=${QUARN_SOURCE_DIR} ${settings}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(REMOVE_RECURSE ${WORK_DIR})
# CMake wraps long messages; the reason is looked for in the message as one line.
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(EXPECTED STREQUAL "ok")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SETTINGS}: configuring failed:\n${output}")
  endif()
elseif(result EQUAL 0)
  message(FATAL_ERROR "${SETTINGS}: configuring succeeded; it must fail with \"${EXPECTED}\"")
else()
  string(FIND "${flat}" "${EXPECTED}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${SETTINGS}: configuring failed without \"${EXPECTED}\":\n${output}")
  endif()
endif()
