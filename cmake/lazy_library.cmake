# bx_lazy_library(NAME name LIBRARY imported-target SYMBOLS function ...)
#
# A stand-in for a shared library that the program needs only for some
# commands: a static library that defines the listed functions as small
# trampolines and loads the real library (by its soname, with dlopen) on the
# first call of any of them, so that starting the program (its help, its
# other commands) never pays for loading and relocating it and everything it
# depends on. Libraries link the real library (bx_library DEPS); a program
# that asks for the stand-ins (bx_start_fast) links this in its place. Only
# functions can be listed (no data), and a function used but not listed
# fails the link. If the library cannot be loaded when first needed, the
# program prints why and exits with status 127.
#
# On platforms without the trampolines (anything but x86-64 Linux) the
# stand-in is the library itself.
set(_bx_lazy_dir ${CMAKE_CURRENT_LIST_DIR})
function(bx_lazy_library)
  cmake_parse_arguments(L "" "NAME;LIBRARY" "SYMBOLS" ${ARGN})
  if(NOT (CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64"))
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE ${L_LIBRARY})
    return()
  endif()

  # The soname of the library the imported target stands for.
  get_target_property(_file ${L_LIBRARY} IMPORTED_LOCATION)
  foreach(_config RELEASE NOCONFIG DEBUG)
    if(NOT _file)
      get_target_property(_file ${L_LIBRARY} IMPORTED_LOCATION_${_config})
    endif()
  endforeach()
  if(NOT _file)
    get_target_property(_file ${L_LIBRARY} INTERFACE_LINK_LIBRARIES)
  endif()
  get_filename_component(_file "${_file}" REALPATH)
  execute_process(COMMAND ${CMAKE_READELF} -d "${_file}" OUTPUT_VARIABLE _dyn
                  RESULT_VARIABLE _rc)
  string(REGEX MATCH "Library soname: \\[([^]]+)\\]" _m "${_dyn}")
  if(NOT _rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "bx_lazy_library: no soname in ${_file} (${L_LIBRARY})")
  endif()
  set(_soname "${CMAKE_MATCH_1}")
  set_property(GLOBAL APPEND PROPERTY BX_LAZY_SONAMES "${_soname}")
  # What a program sets to link this stand-in in place of the library.
  string(REPLACE "::" "__" _key "${L_LIBRARY}")
  set_property(GLOBAL APPEND PROPERTY BX_LAZY_SWAPS "BX_LAZY_${_key}=${L_NAME}")

  set(_p "bx_lazy_${L_NAME}")
  set(_names "")
  set(_table "")
  set(_stubs "")
  set(_i 0)
  foreach(_sym IN LISTS L_SYMBOLS)
    string(APPEND _names "  \"${_sym}\",\n")
    string(APPEND _table "    \"  .quad ${_p}_thunk_${_i}\\n\"\n")
    math(EXPR _off "${_i} * 8")
    string(APPEND _stubs
      "    \".globl ${_sym}\\n\"\n"
      "    \".hidden ${_sym}\\n\"\n"
      "    \".type ${_sym},@function\\n\"\n"
      "    \"${_sym}:\\n\"\n"
      "    \"  jmp *${_p}_table+${_off}(%rip)\\n\"\n"
      "    \"${_p}_thunk_${_i}:\\n\"\n"
      "    \"  movl $${_i}, %r11d\\n\"\n"
      "    \"  jmp ${_p}_common\\n\"\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
  set(_count ${_i})
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.c")
  configure_file("${_bx_lazy_dir}/lazy_library.c.in" "${_out}" @ONLY)
  add_library(${L_NAME} STATIC "${_out}")
  target_link_libraries(${L_NAME} PUBLIC ${CMAKE_DL_LIBS})
  target_include_directories(${L_NAME} INTERFACE
    $<TARGET_PROPERTY:${L_LIBRARY},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${L_NAME} INTERFACE
    $<TARGET_PROPERTY:${L_LIBRARY},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()

# bx_start_fast(target): a program that starts with less work: it links the
# bx_lazy_library stand-ins in place of their libraries, packs its relative
# relocations (DT_RELR, read by glibc 2.36 and later) so the loader reads a
# few pages of them instead of one entry per pointer, and links the C++
# runtime in (outside sanitizer builds). With tests on, the test
# "<target>.StartsWithoutLazyLibraries" fails when the program still needs
# a library that a stand-in exists for (a library linking it other than
# through bx_library's DEPS), naming it.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" BX_HAVE_PACK_RELATIVE_RELOCS)
function(bx_start_fast target)
  get_property(_swaps GLOBAL PROPERTY BX_LAZY_SWAPS)
  foreach(_swap IN LISTS _swaps)
    string(REPLACE "=" ";" _swap "${_swap}")
    set_target_properties(${target} PROPERTIES ${_swap})
  endforeach()
  if(BX_HAVE_PACK_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
  # The C++ runtime linked in: the loader then maps and relocates no
  # libstdc++ or libgcc_s at start, and binds none of the program's type
  # information and vtables to their symbols one by one (a symbol lookup
  # each). The sanitizers bring their own operator new and need the shared
  # runtime.
  if(NOT BX_SANITIZE AND NOT BX_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  get_property(_lazy GLOBAL PROPERTY BX_LAZY_SONAMES)
  if(BX_BUILD_TESTS AND _lazy)
    add_test(NAME ${target}.StartsWithoutLazyLibraries
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
                     -DREADELF=${CMAKE_READELF} "-DLAZY=${_lazy}"
                     -P ${_bx_lazy_dir}/check_start_libraries.cmake)
  endif()
endfunction()
