# cmake -DSDK=<zarqsdk> -DWORK=dir -DPREFIX=dir <project.cmake's options>
#       -P copy_install.cmake
#
# Copies the SDK's folder alone to WORK/src, configures it there on its own
# (cmake -S WORK/src), builds it and installs it into PREFIX, emptied
# first. The copy has nothing of the repository beside it, so this fails
# if the SDK's build reaches outside its folder.
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

file(REMOVE_RECURSE "${WORK}/src" "${PREFIX}")
file(COPY "${SDK}/" DESTINATION "${WORK}/src")
package_configure("${WORK}/src" "${WORK}/build")
package_build_or_fail("${WORK}/build")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${WORK}/build" --prefix "${PREFIX}"
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${WORK}/build --prefix ${PREFIX} failed:\n${_out}")
endif()
