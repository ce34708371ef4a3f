# Helpers of the scripts that configure and build a project outside this
# build (cmake -P), with the generator, compilers, launcher and job count
# the script is given:
#   -DGENERATOR=... -DMAKE_PROGRAM=... -DCXX=... [-DCC=...] [-DLAUNCHER=...]
#   [-DBUILD_TYPE=...] [-DFLAGS=...] -DJOBS=n
# FLAGS go to the compiler and the linker (a sanitizer's).
cmake_minimum_required(VERSION 3.25)

# package_configure(source binary [-Doption ...]): configures `source` into
# the emptied folder `binary`; stops the script when that fails.
function(package_configure source binary)
  file(REMOVE_RECURSE "${binary}")
  set(_args -S "${source}" -B "${binary}" -G "${GENERATOR}" "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}"
            "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
            "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
            -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  if(CC)
    list(APPEND _args "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${FLAGS}")
  endif()
  if(LAUNCHER)
    list(APPEND _args "-DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER}"
                      "-DCMAKE_C_COMPILER_LAUNCHER=${LAUNCHER}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${_args} ${ARGN} RESULT_VARIABLE _rc
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "configuring ${source} failed:\n${_out}")
  endif()
endfunction()

# package_build(binary result output [target ...]): builds the targets (all
# without one) and sets `result` to the exit status, `output` to what the
# build printed.
function(package_build binary result output)
  set(_targets "")
  if(ARGN)
    set(_targets --target ${ARGN})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${binary}" -j ${JOBS} ${_targets}
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  set(${result} ${_rc} PARENT_SCOPE)
  set(${output} "${_out}" PARENT_SCOPE)
endfunction()

# package_build_or_fail(binary [target ...]): package_build that stops the
# script when the build fails.
function(package_build_or_fail binary)
  package_build("${binary}" _rc _out ${ARGN})
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "building ${binary} failed:\n${_out}")
  endif()
endfunction()
