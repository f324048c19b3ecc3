# The layers of src/, from the bottom, modules of one layer joined by "|". A module includes and
# links only modules on lower layers.
set(QUARN_LAYERS
    "config"
    "common"
    "platform"
    "archive|lazer"
    "library"
    "download|upload|audio"
    # The catalog hands its downloads to the verified download of download.
    "catalog"
    "app"
    "shell")

# The layer number of module `name` in `out`, or -1 when the module has no layer.
function(quarn_layer_of name out)
  set(level 0)
  set(found -1)
  foreach(layer IN LISTS QUARN_LAYERS)
    if(name MATCHES "^(${layer})$")
      set(found ${level})
    endif()
    math(EXPR level "${level} + 1")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Why `from` may not use `to`, in `out`; empty when it may.
function(quarn_layer_fault from to out)
  set(fault "")
  if(NOT from STREQUAL to)
    quarn_layer_of(${from} from_level)
    quarn_layer_of(${to} to_level)
    if(to_level EQUAL -1)
      set(fault "${to} is not a module of any layer")
    elseif(NOT to_level LESS from_level)
      set(fault "${from} may use only modules below it, and ${to} is not below it")
    endif()
  endif()
  set(${out} "${fault}" PARENT_SCOPE)
endfunction()
