# zarqsdk_pkg_config(library ...): writes and installs zarqsdk.pc, which
# gives the SDK's libraries to builds that do not use CMake:
#
#   c++ -std=c++23 prog.cc $(pkg-config --cflags --libs --static zarqsdk)
#
# The SDK's libraries are static archives: `Libs` names each before the
# libraries it links, and what they link comes with --static, the
# pkg-config modules in Requires.private and the rest in Libs.private.
# libcurl is named by its library: its module's private list, there for a
# static libcurl, names libraries that a program linking the shared libcurl
# (as the SDK's own package does) never needs, and which Debian does not
# ship to link against. A library the SDK links that has no entry here
# stops the configuration, so that the file cannot leave it out.
set(_zarqsdk_pc_entries
  "OpenSSL::Crypto=libcrypto" "ZLIB::ZLIB=zlib" "EXPAT::EXPAT=expat" "PkgConfig::RE2=re2"
  "PkgConfig::UTF8PROC=libutf8proc" "CURL::libcurl=-lcurl" "Threads::Threads=-pthread")

function(zarqsdk_pkg_config)
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_SEEN "")
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_ORDER "")
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_REQUIRES "")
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
  get_property(_requires GLOBAL PROPERTY _ZARQSDK_PC_REQUIRES)
  get_property(_private GLOBAL PROPERTY _ZARQSDK_PC_LIBS)
  list(JOIN _requires " " _requires)
  list(JOIN _private " " _private)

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
Description: The Zarq cloud SDK (C++23, static libraries: link with --static)
Version: ${zarqsdk_VERSION}
Requires.private: ${_requires}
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
      set_property(GLOBAL APPEND PROPERTY _ZARQSDK_PC_REQUIRES ${_entry})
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
  get_property(_requires GLOBAL PROPERTY _ZARQSDK_PC_REQUIRES)
  list(REMOVE_DUPLICATES _requires)
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_REQUIRES ${_requires})
  get_property(_libs GLOBAL PROPERTY _ZARQSDK_PC_LIBS)
  list(REMOVE_DUPLICATES _libs)
  set_property(GLOBAL PROPERTY _ZARQSDK_PC_LIBS ${_libs})
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY _ZARQSDK_PC_ORDER ${target})
  endif()
endfunction()
