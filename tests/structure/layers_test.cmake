# cmake -DCHECKER=<check_layers.cmake> -DWORK_DIR=<scratch folder> -P layers_test.cmake
# Runs the layer check over small source trees and fails unless it accepts or refuses each.

# The trees go in a folder of this run's own, so that two runs of the suite can share one build.
file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(COMMAND mktemp -d ${WORK_DIR}/run-XXXXXX OUTPUT_VARIABLE WORK_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# tree NAME FILE=INCLUDED... : a source tree with one file per argument, holding one include.
function(make_tree name)
  file(REMOVE_RECURSE ${WORK_DIR}/${name})
  foreach(entry IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 included)
    file(APPEND ${WORK_DIR}/${name}/${path} "#pragma once\n#include ${included}\n")
  endforeach()
endfunction()

# check NAME EXPECT (accepted | refused) [TEXT]: the check's verdict on tree NAME, and a text its
# message must hold when refused.
set(failures "")
function(check name expect)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK_DIR}/${name} -P ${CHECKER}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect STREQUAL "accepted" AND NOT code EQUAL 0)
    set(failures "${failures}\n${name}: refused: ${err}" PARENT_SCOPE)
  elseif(expect STREQUAL "refused")
    if(code EQUAL 0)
      set(failures "${failures}\n${name}: accepted" PARENT_SCOPE)
    elseif(ARGC GREATER 2 AND NOT err MATCHES "${ARGV2}")
      set(failures "${failures}\n${name}: message lacks '${ARGV2}': ${err}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

make_tree(downward
  "common/quarn/common/a.hpp=<string>"
  "platform/b.cpp=\"quarn/common/a.hpp\""
  "lazer/c.cpp=\"quarn/platform/b.hpp\""
  "library/d.cpp=\"quarn/lazer/c.hpp\""
  "library/e.cpp=<quarn/archive/e.hpp>"
  "upload/f.cpp=\"quarn/library/d.hpp\""
  "audio/g.cpp=\"quarn/audio/own.hpp\""
  "app/h.cpp=\"quarn/catalog/f.hpp\""
  "shell/i.cpp=\"quarn/app/h.hpp\"")
check(downward accepted)

make_tree(upward "lazer/gate.cpp=\"quarn/library/installations.hpp\"")
check(upward refused "src/lazer/gate.cpp includes quarn/library/")

make_tree(sideways "archive/x.hpp=<quarn/lazer/y.hpp>")
check(sideways refused "src/archive/x.hpp includes quarn/lazer/")

make_tree(same_layer "upload/quarn/upload/x.hpp=\"quarn/download/y.hpp\"")
check(same_layer refused "upload may use only modules below it")

make_tree(stray_folder "widgets/x.cpp=\"quarn/common/a.hpp\"")
check(stray_folder refused "src/widgets: the folder belongs to no layer")

make_tree(stray_include "library/x.cpp=\"quarn/widgets/a.hpp\"")
check(stray_include refused "widgets is not a module of any layer")

file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "Layer check misjudged:${failures}")
endif()
