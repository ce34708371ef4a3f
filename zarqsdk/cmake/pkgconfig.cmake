# zarqsdk_pkg_config(library ...): writes and installs zarqsdk.pc, which
# gives the SDK's libraries to builds that do not use CMake:
#
#   c++ -std=c++23 prog.cc $(pkg-config --cflags --libs --static zarqsdk)
#
# The SDK's libraries are static archives (shared libraries with
# BUILD_SHARED_LIBS): `Libs` names each before the libraries it links, and
# what they link comes with --static in Libs.private. No installed header
# includes a header of those libraries, so their compile flags are none of
# the user's business (utf8proc's module, for one, gives -DUTF8PROC_EXPORTS,
# its switch for building itself): they are not in Requires.private, whose
# Cflags pkg-config hands out with ours, but named by the flags that link
# them, which pkg-config gives for the modules below when the SDK is
# configured. Those are the flags of a link with their shared libraries, as
# the SDK's CMake package links them: a module's private list is there for
# its own static library (libcurl's names libraries Debian does not ship to
# link against). A library the SDK links that has no entry here stops the
# configuration, so that the file cannot leave it out.
set(_zarqsdk_pc_entries
  "OpenSSL::Crypto=libcrypto" "ZLIB::ZLIB=zlib" "EXPAT::EXPAT=expat" "PkgConfig::RE2=re2"
  "PkgConfig::UTF8PROC=libutf8proc" "CURL::libcurl=libcurl" "Threads::Threads=-pthread")

function(zarqsdk_pkg_config)
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_SEEN "")
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_ORDER "")
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_MODULES "")
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_LIBS "")
  foreach(_library IN LISTS ARGN)
    _zarqsdk_pc_visit(${_library})
  endforeach()
  # Each library came after the libraries it links: reversed, it comes
  # before them, as a static link needs.
  get_property(_order GLOBAL PROPERTY _ZARQSDK_PC_ORDER)
  list(REVERSE _order)
  set(_libs "-L\${libdir}")
  foreach(_library IN LISTS _order)
    string(APPEND _libs " -l$<TARGET_LINKER_FILE_BASE_NAME:${_library}>")
  endforeach()
  # Each module by the flags that link it.
  get_property(_modules GLOBAL PROPERTY _ZARQSDK_PC_MODULES)
  set(_private "")
  foreach(_module IN LISTS _modules)
    string(MAKE_C_IDENTIFIER "_zarqsdk_pc_${_module}" _found)
    pkg_check_modules(${_found} QUIET ${_module})
    if(NOT ${_found}_FOUND)
      message(FATAL_ERROR "zarqsdk.pc: pkg-config does not find ${_module}, which the SDK links")
    endif()
    # Without the folders the linker searches anyway.
    foreach(_flag IN LISTS ${_found}_LDFLAGS)
      string(REGEX REPLACE "^-L" "" _dir "${_flag}")
      if(NOT _flag MATCHES "^-L" OR NOT _dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
        list(APPEND _private ${_flag})
      endif()
    endforeach()
  endforeach()
  get_property(_flags GLOBAL PROPERTY _ZARQSDK_PC_LIBS)
  list(APPEND _private ${_flags})
  list(REMOVE_DUPLICATES _private)
  list(JOIN _private " " _private)
  if(BUILD_SHARED_LIBS)
    set(_kind "shared libraries")
  else()
    set(_kind "static libraries: link with --static")
  endif()

  # The prefix is found from the file's own place, so the prefix given to
  # cmake --install holds wherever the file was installed.
  set(_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH _up "/${_pc_dir}" "/")
    string(REGEX REPLACE "/$" "" _up "${_up}")
    set(_prefix "\${pcfiledir}/${_up}")
  endif()
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/zarqsdk.pc)
  file(GENERATE OUTPUT ${_out} CONTENT "\
prefix=${_prefix}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}
libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}

Name: zarqsdk
Description: The Zarq cloud SDK (C++23, ${_kind})
Version: ${zarqsdk_VERSION}
Cflags: -I\${includedir}
Libs: ${_libs}
Libs.private: ${_private}
")
  install(FILES ${_out} DESTINATION ${_pc_dir})
endfunction()

# Puts `target` after everything it links (depth first) and notes the
# libraries from outside the SDK that it links.
function(_zarqsdk_pc_visit target)
  get_target_property(_aliased ${target} ALIASED_TARGET)
  if(_aliased)
    set(target ${_aliased})
  endif()
  get_property(_seen GLOBAL PROPERTY _ZARQSDK_PC_SEEN)
  if(target IN_LIST _seen)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY _ZARQSDK_PC_SEEN ${target})
  get_target_property(_deps ${target} INTERFACE_LINK_LIBRARIES)
  if(NOT _deps)
    set(_deps "")
  endif()
  foreach(_dep IN LISTS _deps)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _dep "${_dep}")
    set(_entry "")
    foreach(_pair IN LISTS _zarqsdk_pc_entries)
      string(FIND "${_pair}" "${_dep}=" _at)
      if(_at EQUAL 0)
        string(LENGTH "${_dep}=" _at)
        string(SUBSTRING "${_pair}" ${_at} -1 _entry)
      endif()
    endforeach()
    if(_entry MATCHES "^-")
      set_property(GLOBAL APPEND PROPERTY _ZARQSDK_PC_LIBS ${_entry})
    elseif(_entry)
      set_property(GLOBAL APPEND PROPERTY _ZARQSDK_PC_MODULES ${_entry})
    elseif(TARGET ${_dep})
      get_target_property(_imported ${_dep} IMPORTED)
      if(_imported)
        message(FATAL_ERROR "zarqsdk.pc: ${target} links ${_dep}, which has no entry in "
                            "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
      endif()
      _zarqsdk_pc_visit(${_dep})
    else()
      message(FATAL_ERROR "zarqsdk.pc: ${target} links \"${_dep}\", which is not a target")
    endif()
  endforeach()
  get_property(_modules GLOBAL PROPERTY _ZARQSDK_PC_MODULES)
  list(REMOVE_DUPLICATES _modules)
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_MODULES ${_modules})
  get_property(_libs GLOBAL PROPERTY _ZARQSDK_PC_LIBS)
  list(REMOVE_DUPLICATES _libs)
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_LIBS ${_libs})
  get_target_property(_type ${target} TYPE)
  if(_type MATCHES "^(STATIC|SHARED)_LIBRARY$")
    set_property(GLOBAL APPEND PROPERTY _ZARQSDK_PC_ORDER ${target})
  endif()
endfunction()
