# bx_lazy_library(NAME name LIBRARY imported-target FEATURE word DESCRIPTION text
#                 [PRIORITY required|recommended|suggested] SYMBOLS function ...)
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
# The stand-in also declares the library for packaging tools (an ELF note,
# see bx_dlopen_note) with FEATURE, DESCRIPTION and PRIORITY (default
# "required"), and enters it into the program's list of the libraries it
# opens itself (the section "bx_lazy_libraries": soname, priority and a
# function that opens the library or says why it cannot), through which the
# program opens the required ones before a command's first step.
#
# On platforms without the trampolines (anything but x86-64 Linux) the
# stand-in is the library itself.
function(bx_lazy_library)
  cmake_parse_arguments(L "" "NAME;LIBRARY;FEATURE;DESCRIPTION;PRIORITY" "SYMBOLS" ${ARGN})
  if(NOT L_PRIORITY)
    set(L_PRIORITY required)
  endif()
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
  _bx_dlopen_note(_note "${_p}" SONAMES ${_soname} FEATURE "${L_FEATURE}"
                  DESCRIPTION "${L_DESCRIPTION}" PRIORITY ${L_PRIORITY})
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}.c")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/lazy_library.c.in" "${_out}" @ONLY)
  add_library(${L_NAME} STATIC "${_out}")
  # Nothing is compiled against the stand-in: the libraries that call the
  # functions compile with the library's own headers.
  target_link_libraries(${L_NAME} PUBLIC ${CMAKE_DL_LIBS})
endfunction()

# bx_dlopen_note(TARGET program SONAMES soname ... FEATURE word DESCRIPTION text
#                PRIORITY required|recommended|suggested)
#
# Declares libraries that `program` opens with dlopen, for packaging tools
# that read what a binary needs beyond its DT_NEEDED entries: an ELF note in
# the section ".note.dlopen" whose owner is "FDO" and type 0x407c0c0a, and
# whose payload is the NUL-terminated JSON array
# [{"soname":[...],"feature":...,"description":...,"priority":...}].
# "required": the program does not work without it; "recommended": a main
# feature needs it; "suggested": something optional does. The note goes
# into a source of the program itself, so it is always linked.
function(bx_dlopen_note)
  cmake_parse_arguments(N "" "TARGET;FEATURE;DESCRIPTION;PRIORITY" "SONAMES" ${ARGN})
  string(MAKE_C_IDENTIFIER "bx_note_${N_TARGET}_${N_FEATURE}" _id)
  _bx_dlopen_note(_note "${_id}" SONAMES ${N_SONAMES} FEATURE "${N_FEATURE}"
                  DESCRIPTION "${N_DESCRIPTION}" PRIORITY ${N_PRIORITY})
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${_id}.c")
  file(CONFIGURE OUTPUT "${_out}" CONTENT "/* Generated by bx_dlopen_note. */\n@_note@\n" @ONLY)
  target_sources(${N_TARGET} PRIVATE "${_out}")
endfunction()

# The C code of a bx_dlopen_note note, named `id`, into `out`.
function(_bx_dlopen_note out id)
  cmake_parse_arguments(N "" "FEATURE;DESCRIPTION;PRIORITY" "SONAMES" ${ARGN})
  if(NOT N_PRIORITY MATCHES "^(required|recommended|suggested)$")
    message(FATAL_ERROR "dlopen note ${id}: PRIORITY is required, recommended or suggested")
  endif()
  if(NOT N_FEATURE OR NOT N_DESCRIPTION OR NOT N_SONAMES)
    message(FATAL_ERROR "dlopen note ${id}: FEATURE, DESCRIPTION and SONAMES are needed")
  endif()
  set(_sonames "")
  foreach(_s IN LISTS N_SONAMES)
    list(APPEND _sonames "\\\"${_s}\\\"")
  endforeach()
  list(JOIN _sonames "," _sonames)
  foreach(_text IN ITEMS "${N_FEATURE}" "${N_DESCRIPTION}" ${N_SONAMES})
    if(_text MATCHES "[\"\\]")
      message(FATAL_ERROR "dlopen note ${id}: no quotes or backslashes, please: ${_text}")
    endif()
  endforeach()
  set(_json "[{\\\"soname\\\":[${_sonames}],\\\"feature\\\":\\\"${N_FEATURE}\\\",")
  string(APPEND _json "\\\"description\\\":\\\"${N_DESCRIPTION}\\\",")
  string(APPEND _json "\\\"priority\\\":\\\"${N_PRIORITY}\\\"}]")
  set(${out} "\
/* What the program may open with dlopen, for packaging tools: an ELF note
 * of the owner \"FDO\", type 0x407c0c0a, whose payload is a JSON array. */
#define ${id}_json \"${_json}\"
__attribute__((used, section(\".note.dlopen\"), aligned(4))) static const struct {
  unsigned int namesz, descsz, type;
  char name[4];
  char desc[(sizeof(${id}_json) + 3) / 4 * 4];
} ${id}_note = {4, sizeof(${id}_json), 0x407c0c0a, \"FDO\", ${id}_json};
" PARENT_SCOPE)
endfunction()

# bx_start_fast_link(target [ORDER script]): the link options of a program that starts
# with less work: its relative relocations packed (DT_RELR, read by glibc
# 2.36 and later), so the loader reads a few pages of them instead of one
# entry per pointer, unreached sections left out, and the C++ runtime
# linked in (outside sanitizer builds). bx_start_fast sets them; a program measured against the program
# (the start-up bench's hello) takes them alone.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" BX_HAVE_PACK_RELATIVE_RELOCS)
find_library(BX_STATIC_LIBM NAMES libm.a)
function(bx_start_fast_link target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "ORDER" "")
  # ORDER: a linker script that places the functions the start runs
  # together ahead of the rest of the text (written by scripts/start-order),
  # so that starting touches a few windows of code instead of one for each.
  if(_arg_ORDER)
    check_linker_flag(CXX "-Wl,-T,${_arg_ORDER}" BX_HAVE_START_ORDER)
    if(BX_HAVE_START_ORDER)
      target_link_options(${target} PRIVATE "-Wl,-T,${_arg_ORDER}")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_arg_ORDER})
    endif()
  endif()
  if(BX_HAVE_PACK_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE "-Wl,-z,pack-relative-relocs")
  endif()
  # What the program never reaches is left out (bx_library compiles every
  # function and object into a section of its own): fewer pages of code, and
  # of vtables and tables that the loader relocates at every start. Notes
  # and the sections read through __start_/__stop_ symbols are kept.
  target_link_options(${target} PRIVATE "-Wl,--gc-sections")
  # The C++ runtime linked in: the loader then maps and relocates no
  # libstdc++ or libgcc_s at start, and binds none of the program's type
  # information and vtables to their symbols one by one (a symbol lookup
  # each). The sanitizers bring their own operator new and need the shared
  # runtime.
  if(NOT BX_SANITIZE AND NOT BX_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    # Nor libm: the program calls none of it, and the runtime's floating
    # conversions only read and set the rounding mode. Those two functions
    # are taken from the static libm (asked for before any object is read,
    # so that whichever runtime member needs them later finds them), and
    # the shared libm the driver adds is then linked as needed, which it no
    # longer is: a library fewer to map and relocate at every start.
    if(BX_STATIC_LIBM)
      target_link_options(${target} PRIVATE "LINKER:--as-needed" "LINKER:-u,fegetround"
                          "LINKER:-u,fesetround")
      target_link_libraries(${target} PRIVATE "-l:libm.a")
    endif()
  endif()
endfunction()

# bx_start_fast(target [ORDER script]): a program that starts with less work:
# it links the bx_lazy_library stand-ins in place of their libraries and
# takes the link options of bx_start_fast_link. With tests on, the test
# "<target>.StartsWithoutLazyLibraries" fails when the program still needs
# a library that a stand-in exists for (a library linking it other than
# through bx_library's DEPS), naming it.
function(bx_start_fast target)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "" "ORDER" "")
  get_property(_swaps GLOBAL PROPERTY BX_LAZY_SWAPS)
  foreach(_swap IN LISTS _swaps)
    string(REPLACE "=" ";" _swap "${_swap}")
    set_target_properties(${target} PROPERTIES ${_swap})
  endforeach()
  if(_arg_ORDER)
    bx_start_fast_link(${target} ORDER ${_arg_ORDER})
  else()
    bx_start_fast_link(${target})
  endif()
  get_property(_lazy GLOBAL PROPERTY BX_LAZY_SONAMES)
  if(BX_BUILD_TESTS AND _lazy)
    add_test(NAME ${target}.StartsWithoutLazyLibraries
             COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${target}>
                     -DREADELF=${CMAKE_READELF} "-DLAZY=${_lazy}"
                     -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/check_start_libraries.cmake)
  endif()
endfunction()
