# Configures and builds every sample of examples/ in one project against
# the install prefix, with warnings as errors:
#   cmake -DSOURCE=<examples> -DBINARY=<folder> -DPREFIX=<prefix> <project options>
#         -P examples.cmake
# (project options: project.cmake). The programs land in BINARY.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

package_configure("${SOURCE}" "${BINARY}" "-DCMAKE_PREFIX_PATH=${PREFIX}"
                  "-DCMAKE_CXX_FLAGS=${FLAGS} -Wall -Wextra -Werror")
package_build_or_fail("${BINARY}")
