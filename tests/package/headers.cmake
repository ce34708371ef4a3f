# cmake -DPREFIX=dir -DBINARY=dir [-DTOGETHER=ON] <project.cmake's options>
#       -P headers.cmake
#
# Builds the project of headers/ against the install prefix PREFIX: every
# installed header compiled alone with -Wall -Wextra -Werror, or with
# TOGETHER all of them in one translation unit.
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

package_configure("${CMAKE_CURRENT_LIST_DIR}/headers" "${BINARY}" "-DZARQSDK_PREFIX=${PREFIX}"
                  "-DZARQSDK_HEADERS_TOGETHER=${TOGETHER}")
package_build_or_fail("${BINARY}")
