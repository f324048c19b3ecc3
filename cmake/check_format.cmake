# Fails when a C++ file of the project differs from what clang-format makes of it under the
# repository's .clang-format. Run with: cmake -DSOURCE_DIR=... -DCLANG_FORMAT=... -P check_format.cmake
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format-16 was not found; install the Debian package clang-format-16")
endif()
file(GLOB_RECURSE files LIST_DIRECTORIES false
     ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.c
     ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.hpp ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.c
     ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.hpp ${SOURCE_DIR}/bench/*.h
     ${SOURCE_DIR}/cmake/*.cpp)
list(FILTER files EXCLUDE REGEX "/node_modules/")
execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run -Werror ${files}
                WORKING_DIRECTORY ${SOURCE_DIR}
                RESULT_VARIABLE result ERROR_VARIABLE findings)
if(NOT result EQUAL 0)
  string(REGEX MATCHALL "[^\n]*: error: [^\n]*" lines "${findings}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error:.*" "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(JOIN names "\n  " shown)
  message(FATAL_ERROR "These files differ from clang-format's layout (run clang-format-16 -i on them):\n  ${shown}")
endif()
