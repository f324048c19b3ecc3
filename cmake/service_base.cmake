# The built-in share-service address must pass, in this build, every check the native side makes
# before an upload or a share creation: otherwise the page would offer what can never succeed.
# The check is the program's own policy code, compiled against the generated host settings.
#   quarn_check_api_base(<base address> <generated include folder>)
set(QUARN_SERVICE_BASE_DIR ${CMAKE_CURRENT_LIST_DIR})
function(quarn_check_api_base base generated)
  set(root ${QUARN_SERVICE_BASE_DIR}/..)
  set(src ${root}/src/common)
  set(sources ${root}/cmake/api_base_check.cpp ${src}/origin_policy.cpp
              ${src}/url.cpp ${src}/text.cpp)
  set(defines "")
  if(QUARN_TEST_BUILD)
    set(defines -DQUARN_TEST_BUILD)
  endif()
  # Compiled again only when the address, the hosts or the policy code change.
  set(key "${base};${defines}")
  set(headers ${src}/quarn/common/origin_policy.hpp ${src}/quarn/common/url.hpp
              ${src}/quarn/common/text.hpp ${src}/quarn/common/result.hpp
              ${generated}/quarn/config/service_hosts.hpp)
  foreach(file ${sources} ${headers})
    file(SHA256 ${file} digest)
    string(APPEND key ";${digest}")
  endforeach()
  string(SHA256 key "${key}")
  if(QUARN_API_BASE_CHECKED STREQUAL key)
    return()
  endif()

  try_run(ran compiled SOURCES ${sources}
          CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${src};${generated}"
          COMPILE_DEFINITIONS ${defines}
          LINK_LIBRARIES fmt::fmt
          CXX_STANDARD 23 CXX_STANDARD_REQUIRED ON
          NO_CACHE
          COMPILE_OUTPUT_VARIABLE compile_output
          RUN_OUTPUT_VARIABLE said
          ARGS "${base}")
  if(NOT compiled)
    message(FATAL_ERROR "The check of QUARN_DEFAULT_API_BASE could not be built:\n${compile_output}")
  endif()
  if(NOT ran EQUAL 0)
    string(STRIP "${said}" said)
    message(FATAL_ERROR
      "QUARN_DEFAULT_API_BASE \"${base}\" cannot be the built-in share-service address: ${said}.\n"
      "Give an https:// origin without path, query or port on the share API host "
      "(QUARN_SHARE_API_HOST, now \"${QUARN_SHARE_API_HOST}\"), for example "
      "-DQUARN_DEFAULT_API_BASE=https://${QUARN_SHARE_API_HOST}")
  endif()
  set(QUARN_API_BASE_CHECKED "${key}" CACHE INTERNAL "The settings the last passing check saw")
endfunction()

# The share API host is the one first-party host that takes uploads and share creation, so it
# may not also be one of the others.
function(quarn_check_share_api_host)
  foreach(setting QUARN_APEX_DOMAIN QUARN_WEB_FRONT_HOST QUARN_SECOND_API_HOST QUARN_STAGING_HOST)
    if(QUARN_SHARE_API_HOST STREQUAL "${${setting}}")
      message(FATAL_ERROR
        "The share API host \"${QUARN_SHARE_API_HOST}\" (from QUARN_SHARE_API_HOST or the host of "
        "QUARN_DEFAULT_API_BASE) is also ${setting}, where uploads and share creation are disabled. "
        "Give the share service's own API address in QUARN_DEFAULT_API_BASE.")
    endif()
  endforeach()
endfunction()

# The host of an address, lower case without trailing dots; empty when none can be read.
function(quarn_host_of base out)
  set(host "")
  if(base MATCHES "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#@:]+)")
    string(TOLOWER "${CMAKE_MATCH_1}" host)
    string(REGEX REPLACE "\\.+$" "" host "${host}")
  endif()
  set(${out} "${host}" PARENT_SCOPE)
endfunction()
