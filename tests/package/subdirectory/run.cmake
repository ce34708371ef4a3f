# cmake -DZARQSDK_DIR=<repository>/zarqsdk -DBINARY=dir <project.cmake's
#       options> -P run.cmake
#
# Configures the project of this folder, which adds the SDK with
# add_subdirectory, with the warnings many projects build with, as errors,
# in its CMAKE_CXX_FLAGS; builds a program of its own that links the SDK's
# core library, and so that library and those it stands on, with those
# flags; and builds what its targets include: the SDK's headers compile,
# the headers of the folders beside zarqsdk/ are not found.
include(${CMAKE_CURRENT_LIST_DIR}/../project.cmake)

package_configure("${CMAKE_CURRENT_LIST_DIR}" "${BINARY}" "-DZARQSDK_DIR=${ZARQSDK_DIR}"
                  "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror")
package_build_or_fail("${BINARY}" sdk_headers core_program)
foreach(_probe "baxtrel:baxtrel/utils/errors/errors.h" "testing:testing/fakezarq/fakezarq.h")
  string(REPLACE ":" ";" _probe "${_probe}")
  list(GET _probe 0 _name)
  list(GET _probe 1 _header)
  # The header is there, beside the SDK: only the include path keeps it out.
  if(NOT EXISTS "${ZARQSDK_DIR}/../${_header}")
    message(FATAL_ERROR "${ZARQSDK_DIR}/../${_header} does not exist")
  endif()
  package_build("${BINARY}" _rc _out ${_name}_headers)
  if(_rc EQUAL 0)
    message(FATAL_ERROR "${_name}_headers compiled: \"${_header}\" is on the SDK's include path")
  elseif(NOT _out MATCHES "${_header}.*(No such file or directory|file not found)")
    message(FATAL_ERROR "${_name}_headers failed, but not for want of ${_header}:\n${_out}")
  endif()
endforeach()
