# cmake -DSDK=<zarqsdk> -DWORK=dir <project.cmake's options> -P copy_alone.cmake
#
# Copies the SDK's folder alone to WORK/src, configures it there on its own
# (cmake -S WORK/src) with BUILD_SHARED_LIBS and warnings as errors, and
# builds its core library, which takes the generated version header and
# the build tree's include folder, and the protocols' common library, whose
# code meets what a compiler says of the standard library (bx.cmake). The
# copy has nothing of the repository beside it, so this fails if the SDK's
# build reaches outside its folder; it fails too if the SDK alone prints a
# warning or makes anything but shared libraries. The rest of the SDK is
# built from the same CMake code by the repository's own build, whose
# install the package tests use.
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

file(REMOVE_RECURSE "${WORK}/src")
file(COPY "${SDK}/" DESTINATION "${WORK}/src")
set(FLAGS "${FLAGS} -Werror")
package_configure("${WORK}/src" "${WORK}/build" -DBUILD_SHARED_LIBS=ON)
package_build("${WORK}/build" _rc _out zarq zarq_protocol)
if(NOT _rc EQUAL 0 OR _out MATCHES "warning:")
  message(FATAL_ERROR "building ${WORK}/build failed or warned:\n${_out}")
endif()
file(GLOB_RECURSE _static "${WORK}/build/*.a")
file(GLOB_RECURSE _shared "${WORK}/build/libzarq_core.so" "${WORK}/build/libzarq_protocol.so")
list(LENGTH _shared _count)
if(_static OR NOT _count EQUAL 2)
  message(FATAL_ERROR "the SDK alone with BUILD_SHARED_LIBS made ${_static} and ${_shared}")
endif()
