# cmake -DPREFIX=dir -DBINARY=dir [-DTOGETHER=ON]
#       [-DPYTHON=python3 -DSOURCE=<repository> -DBUILD=<its build> [-DBASE=rev]]
#       <project.cmake's options> -P headers.cmake
#
# Builds the project of headers/ against the install prefix PREFIX: every
# installed header compiled alone with -Wall -Wextra -Werror, or with
# TOGETHER all of them in one translation unit. With SOURCE, alone only the
# headers that the change since scripts/tidy.base's commit reaches, or all
# of them when that base is new or the flags may have changed
# (headers/reached.py says which, and why); BASE counts the change from
# another commit.
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

set(_only "")
if(SOURCE)
  set(_base "")
  if(BASE)
    set(_base --base ${BASE})
  endif()
  execute_process(COMMAND ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/headers/reached.py --root ${SOURCE}
                          --build ${BUILD} --include ${PREFIX}/include ${_base}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "headers/reached.py failed:\n${_err}")
  endif()
  string(REGEX REPLACE "\n$" "" _out "${_out}")
  string(REPLACE "\n" ";" _out "${_out}")
  list(POP_FRONT _out _why)
  message(STATUS "headers compiled alone: ${_why}")
  if(_why MATCHES "^some: ")
    if(NOT _out)
      message(STATUS "no installed header is reached")
      return()
    endif()
    list(JOIN _out "\n" _list)
    file(WRITE "${BINARY}.list" "${_list}\n")
    string(REPLACE "\n" "\n  " _list "${_list}")
    message(STATUS "compiling alone:\n  ${_list}")
    set(_only "-DZARQSDK_HEADERS_FILE=${BINARY}.list")
  endif()
endif()
package_configure("${CMAKE_CURRENT_LIST_DIR}/headers" "${BINARY}" "-DZARQSDK_PREFIX=${PREFIX}"
                  "-DZARQSDK_HEADERS_TOGETHER=${TOGETHER}" ${_only})
package_build_or_fail("${BINARY}")
