# cmake -DSOURCE_DIR=<src folder> -P check_layers.cmake
# Fails when a file of one module includes a header of a module that is not below it, or when a
# folder of SOURCE_DIR belongs to no layer.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

file(GLOB modules LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
set(faults "")
foreach(module IN LISTS modules)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/${module})
    continue()
  endif()
  quarn_layer_of(${module} level)
  if(level EQUAL -1)
    list(APPEND faults "src/${module}: the folder belongs to no layer (cmake/layers.cmake)")
    continue()
  endif()
  file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${module}/*.cpp
       ${SOURCE_DIR}/${module}/*.hpp ${SOURCE_DIR}/${module}/*.h)
  foreach(file IN LISTS files)
    file(STRINGS ${SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]quarn/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[^<\"]*[<\"]quarn/([^/>\"]+)/.*$" "\\1" used "${line}")
      quarn_layer_fault(${module} ${used} fault)
      if(fault)
        list(APPEND faults "src/${file} includes quarn/${used}/: ${fault}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Layer check failed:\n  ${text}")
endif()
