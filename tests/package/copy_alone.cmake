# cmake -DSDK=<zarqsdk> -DWORK=dir <project.cmake's options> -P copy_alone.cmake
#
# Copies the SDK's folder alone to WORK/src, configures it there on its own
# (cmake -S WORK/src) with BUILD_SHARED_LIBS, debug information and
# warnings as errors, builds it and installs it into WORK/prefix. The copy
# has nothing of the repository beside it, so this fails if the SDK's build
# reaches outside its folder; it fails too if the SDK alone prints a
# warning, makes anything but shared libraries, or leaves the folders it was
# built in (WORK) in what it installs. The shared package is what the
# package test's InstalledSharedSdk cases build against.
include(${CMAKE_CURRENT_LIST_DIR}/project.cmake)

file(REMOVE_RECURSE "${WORK}/src" "${WORK}/prefix")
file(COPY "${SDK}/" DESTINATION "${WORK}/src")
# -g1: the line tables name every source and the compiler's folder, which
# is what the check of the folders below reads, at a sixth less build time
# than full debug information.
set(FLAGS "${FLAGS} -Werror -g1")
package_configure("${WORK}/src" "${WORK}/build" -DBUILD_SHARED_LIBS=ON)
package_build("${WORK}/build" _rc _out)
if(NOT _rc EQUAL 0 OR _out MATCHES "warning:")
  message(FATAL_ERROR "building ${WORK}/build failed or warned:\n${_out}")
endif()
file(GLOB_RECURSE _static "${WORK}/build/*.a")
if(_static OR NOT EXISTS "${WORK}/build/zarq/libzarq_core.so")
  message(FATAL_ERROR "the SDK alone with BUILD_SHARED_LIBS made ${_static}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install "${WORK}/build" --prefix "${WORK}/prefix"
                OUTPUT_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${WORK}/build --prefix ${WORK}/prefix failed")
endif()
file(GLOB _libraries "${WORK}/prefix/lib/libzarq*.so.*.*.*")
if(NOT _libraries)
  message(FATAL_ERROR "the install holds no versioned shared library")
endif()
foreach(_library IN LISTS _libraries)
  file(STRINGS "${_library}" _paths REGEX "${WORK}")
  if(_paths)
    list(GET _paths 0 _path)
    message(FATAL_ERROR "${_library} names the build machine's folder: ${_path}")
  endif()
endforeach()
