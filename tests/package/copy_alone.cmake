# cmake -DSDK=<zarqsdk> -DWORK=dir <project.cmake's options> -P copy_alone.cmake
#
# Copies the SDK's folder alone to WORK/src, configures it there on its own
# (cmake -S WORK/src) with BUILD_SHARED_LIBS, debug information and
# warnings as errors, builds it and installs it into WORK/prefix. The copy
# has nothing of the repository beside it, so this fails if the SDK's build
# reaches outside its folder; it fails too if the SDK alone prints a
# warning, makes anything but shared libraries, or leaves the folders it was
# built in (WORK) in what it installs (a sanitizer's records of its sources
# aside). The shared package is what the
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
# AddressSanitizer's record of the module that defines each global and
# UndefinedBehaviorSanitizer's of the place of each check name the sources
# as the compiler was given them, which neither GCC 12's nor clang 19's
# prefix maps rewrite: in a build with either, a path of one of the copy's
# files may stay. A folder still fails: the compiler's or a source's in the
# line tables, a RUNPATH.
set(_records OFF)
if(FLAGS MATCHES "-fsanitize=[^ ]*(address|undefined)")
  set(_records ON)
endif()
foreach(_library IN LISTS _libraries)
  file(STRINGS "${_library}" _strings REGEX "${WORK}")
  foreach(_string IN LISTS _strings)
    string(FIND "${_string}" "${WORK}" _at)
    string(SUBSTRING "${_string}" ${_at} -1 _path)
    if(NOT _records OR NOT EXISTS "${_path}" OR IS_DIRECTORY "${_path}")
      message(FATAL_ERROR "${_library} names the build machine's folder: ${_path}")
    endif()
  endforeach()
endforeach()
