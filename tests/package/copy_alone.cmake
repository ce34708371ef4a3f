# cmake -DSDK=<zarqsdk> -DWORK=dir <project.cmake's options> -P copy_alone.cmake
#
# Copies the SDK's folder alone to WORK/src, configures it there on its own
# (cmake -S WORK/src) and builds its core library, which takes the generated
# version header and the build tree's include folder. The copy has nothing
# of the repository beside it, so this fails if the SDK's build reaches
# outside its folder. The rest of the SDK is built from the same CMake code
# by the repository's own build, whose install the package tests use.
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

file(REMOVE_RECURSE "${WORK}/src")
file(COPY "${SDK}/" DESTINATION "${WORK}/src")
package_configure("${WORK}/src" "${WORK}/build")
package_build_or_fail("${WORK}/build" zarq)
