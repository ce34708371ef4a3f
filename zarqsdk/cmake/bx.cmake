# Helpers that declare the libraries, tests and fuzz targets of the SDK and
# of the program. They live with the SDK, which builds alone; the
# repository's top level includes this same file. Included once by
# whichever project comes first (the repository's top level, or zarqsdk/
# built or added on its own).
include_guard(GLOBAL)
include(GNUInstallDirs)

# The Python that test programs run their independent checkers with
# (BX_PYTHON3 in their code): Debian's, which scripts/setup installs, ahead
# of whatever PATH finds first. A version manager's shim there would cost
# seconds per start, and some tests start Python many times.
find_program(BX_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(BX_PYTHON3 NAMES python3)

# Whether the build compiles with debug information (Debug, RelWithDebInfo),
# so that stack dumps can name source lines (tests of stack dumps get it as
# the definition BX_LINE_INFO).
string(TOUPPER "${CMAKE_BUILD_TYPE}" _bx_build_type)
if("${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_bx_build_type}}" MATCHES "(^| )-g")
  set(BX_LINE_INFO 1)
else()
  set(BX_LINE_INFO 0)
endif()

# The folders that give a product's namespace and add no name of their own
# (docs/architecture.md, "Folders"), each with that namespace: below them
# every folder adds its name. A library's name is its folder's namespace
# with "_" for "::" (zarqsdk/zarq/request is zarq_request); outside the
# products (testing/, tests/) it is the folder's path with "_" for "/".
set(BX_NAMESPACE_FOLDERS baxtrel=baxtrel baxtrel/utils=baxtrel zarqsdk=zarq zarqsdk/zarq=zarq
    zarqsdk/private=zarq)

# bx_include_root(name): the "#include" paths of the current folder's
# project start at a folder of the build tree whose one entry, `name`, is a
# link to the current source folder: includes read "name/...", whatever the
# folder is called on disk, and the users of its libraries see that folder
# and nothing beside it. Sets BX_INCLUDE_ROOT and BX_INCLUDE_LINK (the
# source folder and `name`) in the caller's scope.
function(bx_include_root name)
  set(_root ${CMAKE_CURRENT_BINARY_DIR}/include)
  file(MAKE_DIRECTORY ${_root})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${_root}/${name} SYMBOLIC)
  set(BX_INCLUDE_ROOT ${_root} PARENT_SCOPE)
  set(BX_INCLUDE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${name} PARENT_SCOPE)
endfunction()

# bx_include_path(var path): the path below BX_INCLUDE_ROOT by which an
# "#include" names `path`, a file or folder of the sources.
function(bx_include_path var path)
  if(BX_INCLUDE_LINK)
    list(GET BX_INCLUDE_LINK 0 _source)
    list(GET BX_INCLUDE_LINK 1 _name)
    file(RELATIVE_PATH _rel ${_source} ${path})
    cmake_path(APPEND _name ${_rel} OUTPUT_VARIABLE _rel)
  else()
    file(RELATIVE_PATH _rel ${BX_INCLUDE_ROOT} ${path})
  endif()
  set(${var} ${_rel} PARENT_SCOPE)
endfunction()

# bx_library_name(var): the name of the current folder's library, by the
# rule of BX_NAMESPACE_FOLDERS.
function(bx_library_name var)
  bx_include_path(_dir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_names "")
  while(TRUE)
    set(_base "")
    foreach(_pair IN LISTS BX_NAMESPACE_FOLDERS)
      if(_pair MATCHES "^(.*)=(.*)$" AND CMAKE_MATCH_1 STREQUAL _dir)
        set(_base ${CMAKE_MATCH_2})
      endif()
    endforeach()
    if(_base)
      list(PREPEND _names ${_base})
      break()
    endif()
    if(_dir STREQUAL "")
      break()
    endif()
    cmake_path(GET _dir FILENAME _leaf)
    list(PREPEND _names ${_leaf})
    cmake_path(GET _dir PARENT_PATH _dir)
  endwhile()
  list(JOIN _names "_" _name)
  set(${var} ${_name} PARENT_SCOPE)
endfunction()

# The export roots (docs/architecture.md, "The SDK as a package"): the
# folders from which an installed library below them takes its exported
# name, "F/*" making every folder below F a root of its own.
set(BX_EXPORT_ROOTS zarqsdk/service/* zarqsdk/internal/kvarnshared)

# bx_export_name(target): exports `target`, an installed target of the
# current folder, as <BX_EXPORT_NAMESPACE>::<name> (also an alias in the
# build tree), its name by the one rule for all of them: below the nearest
# export root at or above the folder, the folder's path from the root's own
# name down, "_" for "/" (zarqsdk/service/kvarn/kvarnmanager is kvarnmanager,
# zarqsdk/internal/kvarnshared/urx kvarnshared_urx); elsewhere the target's
# name without "<namespace>_" (zarq_request is request, zarq_sdk sdk), the
# namespace's own library (zarq) being core.
function(bx_export_name target)
  bx_include_path(_dir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(_path "${_dir}")
  set(_names "")
  set(_name "")
  while(NOT _path STREQUAL "" AND NOT _name)
    cmake_path(GET _path FILENAME _leaf)
    list(PREPEND _names ${_leaf})
    set(_root OFF)
    foreach(_r IN LISTS BX_EXPORT_ROOTS)
      if(_r MATCHES "^(.*)/\\*$")
        string(FIND "${_path}" "${CMAKE_MATCH_1}/" _at)
        if(_at EQUAL 0)
          set(_root ON)
        endif()
      elseif(_r STREQUAL _path)
        set(_root ON)
      endif()
    endforeach()
    if(_root)
      list(JOIN _names "_" _name)
    endif()
    cmake_path(GET _path PARENT_PATH _path)
  endwhile()
  if(NOT _name)
    if(target STREQUAL BX_EXPORT_NAMESPACE)
      set(_name core)
    else()
      string(REGEX REPLACE "^${BX_EXPORT_NAMESPACE}_" "" _name "${target}")
    endif()
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${_name})
  add_library(${BX_EXPORT_NAMESPACE}::${_name} ALIAS ${target})
endfunction()

# bx_library([SRCS a.cc ...] [HEADERS x.h ...] [DEPS target ...]
#            [TEST_DEPS target ...] [TEST_HEADERS t.h ...] [TEST_LABELS label ...]
#            [TEST_TIMEOUT seconds] [TESTONLY] [MAKES_CONTEXT a.cc ...])
#
# Declares the current folder's library, named by its folder
# (bx_library_name). A folder without sources gives an interface library
# (headers only). Its include roots come from the folder's scope:
# BX_INCLUDE_ROOT (the folder that "#include" paths start from, see
# bx_include_root) and, when set, BX_GENERATED_ROOT (the same for generated
# headers); installed, both are the prefix's include folder.
#
# DEPS are the targets the library links, publicly; an installed library
# links the imported ones (libraries from outside the project) privately.
#
# What is test code is declared here and nowhere else: TESTONLY makes the
# whole library test code (the fakes and helpers of tests, test records),
# TEST_HEADERS the headers of the folder that only its tests include, and
# the sources of test programs (the folder's "*_test.cc", bx_test,
# bx_fuzzer) are test code too. The install leaves all of it out, and the
# checks read it from the build's graph (bx_write_graph).
#
# The library's private headers sit in the folder's detail/ subfolder (their
# sources too, named in SRCS): never installed, and included by the files
# of the folder alone, none of its installed headers among them (the
# graph's "private_headers", which scripts/check-layers holds).
#
# In a folder whose scope sets BX_EXPORT (the SDK), a library that is not
# TESTONLY, the folder's headers (every *.h but the TEST_HEADERS) and the
# HEADERS (generated ones, which install under their path below
# BX_GENERATED_ROOT) are installed, and the library joins the export set
# BX_EXPORT under the name bx_export_name gives it, which no call chooses.
#
# In a folder whose scope sets BX_CONTEXT_FROM_CALLER (the program's), a
# library that is not TESTONLY takes every context from its caller
# (bx_context_from_caller); MAKES_CONTEXT names the sources that make the
# one context the others take.
#
# With BX_BUILD_TESTS on, every "*_test.cc" file beside the sources becomes
# part of one test program, "<name>_test", which links the library,
# GoogleTest and TEST_DEPS, and whose test cases are registered with CTest
# one by one.
function(bx_library)
  cmake_parse_arguments(BX "TESTONLY;NO_INSTALL" "NAME;TEST_TIMEOUT;EXPORT_NAME"
                        "SRCS;HEADERS;DEPS;TEST_DEPS;TEST_HEADERS;TEST_LABELS;MAKES_CONTEXT" ${ARGN})
  if(DEFINED BX_NAME)
    bx_library_name(_name)
    message(FATAL_ERROR "bx_library: NAME ${BX_NAME}: a library takes its name from its folder, "
                        "here ${_name}")
  endif()
  bx_library_name(BX_NAME)
  if(DEFINED BX_EXPORT_NAME)
    message(FATAL_ERROR "bx_library(${BX_NAME}): EXPORT_NAME ${BX_EXPORT_NAME}: an installed library "
                        "takes its exported name from its folder (bx_export_name, BX_EXPORT_ROOTS)")
  endif()
  if(BX_NO_INSTALL)
    message(FATAL_ERROR "bx_library(${BX_NAME}): NO_INSTALL is no argument: a library that is not "
                        "installed is test code, TESTONLY")
  endif()
  if(DEFINED BX_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "bx_library(${BX_NAME}): unknown arguments ${BX_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT BX_INCLUDE_ROOT)
    message(FATAL_ERROR "bx_library(${BX_NAME}): BX_INCLUDE_ROOT is not set in this folder's scope")
  endif()
  if(BX_MAKES_CONTEXT AND (NOT BX_CONTEXT_FROM_CALLER OR BX_TESTONLY OR NOT BX_SRCS))
    message(FATAL_ERROR "bx_library(${BX_NAME}): MAKES_CONTEXT ${BX_MAKES_CONTEXT}: only a library "
                        "whose code takes its contexts from the caller (BX_CONTEXT_FROM_CALLER) "
                        "has sources to except")
  endif()
  set(_includes "$<BUILD_INTERFACE:${BX_INCLUDE_ROOT}>")
  if(BX_GENERATED_ROOT)
    list(APPEND _includes "$<BUILD_INTERFACE:${BX_GENERATED_ROOT}>")
  endif()
  list(APPEND _includes "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  # The folder's own headers and its tests' (TEST_HEADERS); its private
  # headers, which only its own files include, sit in detail/ and are never
  # installed.
  file(GLOB _headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  file(GLOB _private_headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/detail/*.h")
  set(_test_headers "")
  foreach(_h IN LISTS BX_TEST_HEADERS)
    cmake_path(ABSOLUTE_PATH _h BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    if(NOT EXISTS "${_h}")
      message(FATAL_ERROR "bx_library(${BX_NAME}): TEST_HEADERS names ${_h}, which does not exist")
    endif()
    list(APPEND _test_headers "${_h}")
    list(REMOVE_ITEM _headers "${_h}")
  endforeach()
  # The libraries from outside the project (imported targets) that an
  # installed library links: no installed header includes theirs, so its
  # users link them (a static library needs them) and get none of their
  # compile flags (include folders, definitions such as utf8proc's
  # UTF8PROC_EXPORTS): PRIVATE, which the export writes as $<LINK_ONLY:...>.
  set(_installed OFF)
  if(BX_EXPORT AND NOT BX_TESTONLY)
    set(_installed ON)
  endif()
  set(_public_deps "")
  set(_private_deps "")
  foreach(_dep IN LISTS BX_DEPS)
    set(_imported OFF)
    if(_installed AND TARGET ${_dep})
      get_target_property(_imported ${_dep} IMPORTED)
    endif()
    if(_imported)
      list(APPEND _private_deps ${_dep})
    else()
      list(APPEND _public_deps ${_dep})
    endif()
  endforeach()
  if(BX_SRCS)
    # An installed library is static, or shared with BUILD_SHARED_LIBS;
    # the others (the program's, test helpers) are static.
    if(_installed)
      add_library(${BX_NAME} ${BX_SRCS} ${BX_HEADERS})
    else()
      add_library(${BX_NAME} STATIC ${BX_SRCS} ${BX_HEADERS})
    endif()
    target_link_libraries(${BX_NAME} PUBLIC ${_public_deps} Threads::Threads
                                     PRIVATE ${_private_deps})
    target_include_directories(${BX_NAME} PUBLIC ${_includes})
    target_compile_features(${BX_NAME} PUBLIC cxx_std_23)
    # Every function and object in a section of its own, so that a program
    # linked with --gc-sections (bx_program) leaves out what it never
    # reaches: code, and vtables and tables the loader would relocate.
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      target_compile_options(${BX_NAME} PRIVATE -ffunction-sections -fdata-sections)
    endif()
    if(_installed)
      _bx_installed_code(${BX_NAME})
    endif()
    if(BX_CONTEXT_FROM_CALLER AND NOT BX_TESTONLY)
      bx_context_from_caller(${BX_NAME} ${BX_MAKES_CONTEXT})
    endif()
  else()
    add_library(${BX_NAME} INTERFACE ${BX_HEADERS})
    target_link_libraries(${BX_NAME} INTERFACE ${_public_deps})
    foreach(_dep IN LISTS _private_deps)
      target_link_libraries(${BX_NAME} INTERFACE "$<LINK_ONLY:${_dep}>")
    endforeach()
    target_include_directories(${BX_NAME} INTERFACE ${_includes})
    target_compile_features(${BX_NAME} INTERFACE cxx_std_23)
  endif()
  # What the build's graph says of the library (bx_write_graph).
  set(_generated "")
  if(BX_GENERATED_ROOT)
    foreach(_h IN LISTS BX_HEADERS)
      string(FIND "${_h}" "${BX_GENERATED_ROOT}/" _pos)
      if(_pos EQUAL 0)
        file(RELATIVE_PATH _rel "${BX_GENERATED_ROOT}" "${_h}")
        list(APPEND _generated "${_rel}")
      endif()
    endforeach()
  endif()
  set_target_properties(${BX_NAME} PROPERTIES BX_KIND library BX_TESTONLY "${BX_TESTONLY}"
    BX_TEST_DEPS "${BX_TEST_DEPS}" BX_HEADERS "${_headers}" BX_TEST_HEADERS "${_test_headers}"
    BX_PRIVATE_HEADERS "${_private_headers}" BX_GENERATED "${_generated}")

  if(_installed)
    _bx_install_library()
  endif()

  if(BX_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
    if(_tests)
      bx_test(NAME ${BX_NAME}_test SRCS ${_tests} DEPS ${BX_NAME} ${_private_deps} ${BX_TEST_DEPS}
              LABELS ${BX_TEST_LABELS} TIMEOUT ${BX_TEST_TIMEOUT})
      set_target_properties(${BX_NAME}_test PROPERTIES BX_TESTS ${BX_NAME})
    endif()
  endif()
endfunction()

# bx_context_from_caller(target [source ...]): compiles `target` with
# ZARQ_CONTEXT_FROM_CALLER defined (zarqsdk/zarq/context.h): its code cannot
# make a context of its own (the background context, a default-made
# Context, WithoutCancel) nor call a form of the SDK that runs under the
# background context (an operation without a context); it takes the
# caller's. The sources named, of the target's own, make the one context
# that every other takes, and are compiled without it. The build's graph
# records both (bx_write_graph), scripts/check-layers holds the program's
# code to them.
set(BX_CONTEXT_RULE ZARQ_CONTEXT_FROM_CALLER)
function(bx_context_from_caller target)
  target_compile_definitions(${target} PRIVATE ${BX_CONTEXT_RULE})
  get_target_property(_sources ${target} SOURCES)
  foreach(_src IN LISTS ARGN)
    if(NOT _src IN_LIST _sources)
      message(FATAL_ERROR "bx_context_from_caller(${target}): ${_src} is no source of ${target}")
    endif()
    set_property(SOURCE ${_src} APPEND PROPERTY COMPILE_OPTIONS -U${BX_CONTEXT_RULE})
  endforeach()
endfunction()

include(CheckCXXCompilerFlag)
check_cxx_compiler_flag("-ffile-prefix-map=/a=b" BX_HAVE_FILE_PREFIX_MAP)

# The code of an installed library, whoever builds it: position-independent,
# so that a shared library (a plugin, a language binding) can link it, and
# with the SDK's own answers to what the toolchain rather than its code
# warns about, so that a project that adds the SDK with its own warnings
# as errors builds it. The warnings themselves are the builder's choice.
function(_bx_installed_code target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    # A static library's symbols are hidden: whatever links it, a program
    # or a shared library, keeps them to itself. Two plugins of a host that
    # each link the SDK, loaded with RTLD_GLOBAL, have each their own
    # globals, instead of the second binding to the first's and both
    # destroying them at exit.
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                               VISIBILITY_INLINES_HIDDEN ON)
  elseif(_type STREQUAL "SHARED_LIBRARY")
    # A shared library keeps its symbols visible (its users call them),
    # carries the SDK's version (libzarq_core.so.1 -> .so.1.47.10), and
    # finds the SDK's other libraries beside itself once installed, whatever
    # its user's RUNPATH says: a user linked with --as-needed (Debian's GCC)
    # names only the libraries it calls itself.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    if(PROJECT_VERSION)
      set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
                                                 SOVERSION ${PROJECT_VERSION_MAJOR})
    endif()
  endif()
  # The build machine's folders stay out of the objects (debug information,
  # __FILE__): the sources read as zarqsdk/..., like their installed
  # headers, the build tree (the compiler's folder, generated headers) as
  # zarqsdk-build/. The later map wins where both match.
  if(BX_HAVE_FILE_PREFIX_MAP)
    set(_maps "${PROJECT_SOURCE_DIR}=zarqsdk" "${CMAKE_BINARY_DIR}=zarqsdk-build")
    if(BX_INCLUDE_LINK)
      list(GET BX_INCLUDE_LINK 1 _link)
      list(APPEND _maps "${BX_INCLUDE_ROOT}/${_link}=zarqsdk")
    endif()
    list(TRANSFORM _maps PREPEND "-ffile-prefix-map=")
    target_compile_options(${target} PRIVATE ${_maps})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's position-independent code lets every exported function be
    # replaced at load time, and so neither inlines nor calls one directly
    # within its unit; clang's does so by default. No one replaces the
    # SDK's functions, and a program that links it keeps its code.
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endif()
  # Thread-local variables through TLS descriptors, x86-64's default being
  # calls to __tls_get_addr: the linker turns either into direct accesses in
  # a program, but after the calls the program still names
  # __tls_get_addr, and so needs the dynamic loader as a library of its own
  # (DT_NEEDED); in a shared library descriptors are also the faster.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$"
     AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -mtls-dialect=gnu2)
  endif()
  # libstdc++ 12's std::stable_sort calls std::get_temporary_buffer, which
  # the same library marks deprecated; clang 19 reports that call inside
  # the library's header at each stable_sort of the SDK. GCC, which builds
  # the same sources, still reports the SDK's own uses of deprecated
  # declarations.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-deprecated-declarations)
  endif()
  # GCC 12 at -O3 reports overlapping copies (-Wrestrict) inside libstdc++'s
  # std::string::_M_replace wherever it inlines `"text" + str` or
  # `str = "text"`: a known false positive of GCC 12 (GCC bugs 105329 and
  # 105651); rewriting one site only moves the report to another as the
  # inlining changes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # What the including project asks of the SDK's code beyond its own
  # warnings (the repository's top level: the warnings it spares the
  # program and the tests but not the SDK), and what it spares all but the
  # SDK's code (BX_SDK_CODE: the top level's -Wno-restrict).
  target_compile_options(${target} PRIVATE ${BX_SDK_COMPILE_OPTIONS})
  set_target_properties(${target} PROPERTIES BX_SDK_CODE ON)
endfunction()

# Install rules of bx_library's library (its variables in the caller's scope).
macro(_bx_install_library)
  bx_export_name(${BX_NAME})
  # The include folder comes with the library's own include roots
  # (bx_library's INSTALL_INTERFACE), once.
  install(TARGETS ${BX_NAME} EXPORT ${BX_EXPORT}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY BX_EXPORTED_${BX_EXPORT} ${BX_NAME})

  # The folder's headers but its tests' (bx_library's _headers), and the
  # HEADERS, generated ones under their path below BX_GENERATED_ROOT.
  bx_include_path(_dir "${CMAKE_CURRENT_SOURCE_DIR}")
  if(_headers)
    install(FILES ${_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${_dir})
  endif()
  foreach(_h IN LISTS BX_HEADERS)
    set(_pos -1)
    if(BX_GENERATED_ROOT)
      string(FIND "${_h}" "${BX_GENERATED_ROOT}/" _pos)
    endif()
    if(_pos EQUAL 0)
      file(RELATIVE_PATH _rel "${BX_GENERATED_ROOT}" "${_h}")
    else()
      bx_include_path(_rel "${_h}")
    endif()
    get_filename_component(_rel_dir "${_rel}" DIRECTORY)
    install(FILES "${_h}" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${_rel_dir})
  endforeach()
endmacro()

# bx_program(target): the link options of a program this project ships.
# What the program never reaches is left out (bx_library compiles every
# function and object into a section of its own), and its relative
# relocations are packed (DT_RELR, read by glibc 2.36 and later) where the
# linker can, so the loader reads a few pages of them instead of one entry
# per pointer. The libraries it links are ordinary shared libraries, the C++
# runtime among them.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" BX_HAVE_PACK_RELATIVE_RELOCS)
function(bx_program target)
  target_link_options(${target} PRIVATE "LINKER:--gc-sections")
  if(BX_HAVE_PACK_RELATIVE_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()

# bx_test(NAME name SRCS a_test.cc ... DEPS target ... [LABELS ...] [TIMEOUT s]
#         [FILTER expr] [PROPERTIES prop value ...])
# A GoogleTest program whose cases CTest discovers when the tests run, each
# with the test PROPERTIES given; with FILTER, the cases of that GoogleTest
# filter only (bx_test_cases registers others with properties of their
# own). Test programs see the repository's folders as BX_SOURCE_DIR and
# BX_BINARY_DIR.
function(bx_test)
  cmake_parse_arguments(BX "" "NAME;TIMEOUT;FILTER" "SRCS;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${BX_NAME} ${BX_SRCS})
  target_link_libraries(${BX_NAME} PRIVATE ${BX_DEPS} GTest::gmock GTest::gtest_main)
  set_target_properties(${BX_NAME} PROPERTIES BX_KIND test BX_TESTONLY ON)
  # The test programs' own sources at another optimisation level than the
  # build type's (BX_TEST_OPTIMIZE, e.g. -O0): the libraries they test keep
  # the build's.
  if(BX_TEST_OPTIMIZE)
    target_compile_options(${BX_NAME} PRIVATE ${BX_TEST_OPTIMIZE})
  endif()
  target_compile_definitions(${BX_NAME} PRIVATE
    BX_SOURCE_DIR="${baxtrel_SOURCE_DIR}" BX_BINARY_DIR="${baxtrel_BINARY_DIR}"
    BX_PYTHON3="${BX_PYTHON3}")
  bx_test_cases(NAME ${BX_NAME} TIMEOUT ${BX_TIMEOUT} FILTER ${BX_FILTER} LABELS ${BX_LABELS}
                PROPERTIES ${BX_PROPERTIES})
endfunction()

# bx_test_cases(NAME name [FILTER expr] [LABELS ...] [TIMEOUT s]
#               [PROPERTIES prop value ...])
# Registers the cases of the bx_test program `name` that the GoogleTest
# filter selects (all without one), each with the test PROPERTIES given.
function(bx_test_cases)
  cmake_parse_arguments(BX "" "NAME;TIMEOUT;FILTER" "LABELS;PROPERTIES" ${ARGN})
  if(NOT BX_TIMEOUT)
    set(BX_TIMEOUT 120)
  endif()
  # Sanitizer builds run slower; scripts/sanitize scales every limit.
  if(BX_TEST_TIMEOUT_SCALE)
    math(EXPR BX_TIMEOUT "${BX_TIMEOUT} * ${BX_TEST_TIMEOUT_SCALE}")
  endif()
  # No test reaches the real instance metadata address by accident; a test
  # that talks to the fake's metadata service turns this off itself.
  set(_props TIMEOUT ${BX_TIMEOUT} ENVIRONMENT ZARQ_NODRA_METADATA_DISABLED=true)
  if(BX_LABELS)
    list(APPEND _props LABELS "${BX_LABELS}")
  endif()
  list(APPEND _props ${BX_PROPERTIES})
  set(_filter "")
  if(BX_FILTER)
    set(_filter TEST_FILTER "${BX_FILTER}")
  endif()
  gtest_discover_tests(${BX_NAME}
    ${_filter}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${baxtrel_BINARY_DIR}
    PROPERTIES ${_props})
endfunction()

# bx_test_timeout(seconds test ...): the time limit of tests registered with
# add_test in the current folder, scaled like bx_test's.
function(bx_test_timeout seconds)
  if(BX_TEST_TIMEOUT_SCALE)
    math(EXPR seconds "${seconds} * ${BX_TEST_TIMEOUT_SCALE}")
  endif()
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${seconds})
endfunction()

# bx_fuzzer(NAME name SRCS a_fuzzer.cc ... DEPS target ... SEEDS folder)
# A libFuzzer program, declared only in BX_FUZZ builds (scripts/fuzz). The
# normal build with tests compiles the same sources into "<name>_replay", a
# test that runs every input of the SEEDS folder (beside the sources)
# through the target once, so the targets keep compiling and their seeds
# and the inputs of faults they found keep passing. Both include the
# repository's testing/fuzzreplay (its checks, the replay's main).
function(bx_fuzzer)
  cmake_parse_arguments(BX "" "NAME;SEEDS" "SRCS;DEPS" ${ARGN})
  if(BX_FUZZ)
    add_executable(${BX_NAME} ${BX_SRCS})
    target_link_libraries(${BX_NAME} PRIVATE ${BX_DEPS})
    target_include_directories(${BX_NAME} PRIVATE ${baxtrel_SOURCE_DIR})
    target_link_options(${BX_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${BX_NAME} PROPERTIES BX_KIND fuzzer BX_TESTONLY ON)
  elseif(BX_BUILD_TESTS AND BX_SEEDS)
    bx_test(NAME ${BX_NAME}_replay
            SRCS ${BX_SRCS} ${baxtrel_SOURCE_DIR}/testing/fuzzreplay/replay_test.cc
            DEPS ${BX_DEPS})
    target_include_directories(${BX_NAME}_replay PRIVATE ${baxtrel_SOURCE_DIR})
    target_compile_definitions(${BX_NAME}_replay PRIVATE
      BX_FUZZ_TARGET=${BX_NAME} BX_FUZZ_SEEDS="${CMAKE_CURRENT_SOURCE_DIR}/${BX_SEEDS}")
  endif()
endfunction()

# bx_testonly(target ...): marks targets made with add_library or
# add_executable as test code, as TESTONLY does a bx_library's: a program
# or module that a test runs, a library of test support outside the
# folders' libraries.
function(bx_testonly)
  set_target_properties(${ARGN} PROPERTIES BX_TESTONLY ON)
endfunction()

# bx_write_graph(file): writes the graph the build knows to `file` (JSON),
# for the checks that read it (scripts/check-layers, scripts/tidy, the
# package tests): every target of the project with its folder, kind
# ("library" of bx_library, "test" of bx_test, "fuzzer" of bx_fuzzer, or
# "" for one made otherwise), CMake type, whether it is test code
# (TESTONLY, bx_testonly, test programs), the targets it links, its
# sources (wherever they were added to it), and for a bx_library its
# TEST_DEPS, the folder's headers, the tests' headers, its private headers
# (detail/), the generated
# headers it owns (as "#include" names them) and the model of generated
# records; a test program of a folder names its library, an installed
# target its exported name (EXPORT_NAME, without the namespace), and a
# target compiled with contexts from the caller (bx_context_from_caller)
# says so, with the sources compiled without it. Paths are relative to
# the top source folder. Written at every configure, so that it is never
# older than the CMake files it comes from.
function(bx_write_graph file)
  set(_dirs "${CMAKE_SOURCE_DIR}")
  set(_entries "")
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_subdirs DIRECTORY "${_dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
    get_property(_targets DIRECTORY "${_dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      _bx_graph_target(_entry ${_t})
      list(APPEND _entries "${_entry}")
    endforeach()
  endwhile()
  list(JOIN _entries ",\n" _text)
  _bx_json_bool(_tests BX_BUILD_TESTS)
  _bx_json_string(_root "${CMAKE_SOURCE_DIR}")
  file(WRITE "${file}" "{\"root\": ${_root}, \"tests\": ${_tests}, \"targets\": [\n${_text}\n]}\n")
endfunction()

# The JSON object of one target (bx_write_graph).
function(_bx_graph_target var target)
  get_target_property(_source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH _folder "${CMAKE_SOURCE_DIR}" "${_source_dir}")
  set(_deps "")
  foreach(_property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(_links ${target} ${_property})
    foreach(_link IN LISTS _links)
      if(_link MATCHES "^\\$<LINK_ONLY:([^$<>]+)>$")
        list(APPEND _deps "${CMAKE_MATCH_1}")
      elseif(_link AND NOT _link MATCHES "^(\\$<|::@)")
        list(APPEND _deps "${_link}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _deps)
  get_target_property(_sources ${target} SOURCES)
  if(NOT _sources)
    set(_sources "")
  endif()
  _bx_graph_paths(_sources "${_source_dir}" ${_sources})
  get_target_property(_type ${target} TYPE)
  get_target_property(_kind ${target} BX_KIND)
  if(NOT _kind)
    set(_kind "")
  endif()
  get_target_property(_testonly ${target} BX_TESTONLY)
  _bx_json_string(_name "${target}")
  _bx_json_string(_folder "${_folder}")
  _bx_json_string(_type "${_type}")
  _bx_json_string(_kind_text "${_kind}")
  _bx_json_bool(_testonly _testonly)
  _bx_json_array(_deps ${_deps})
  _bx_json_array(_sources ${_sources})
  set(_text "\"name\": ${_name}, \"folder\": ${_folder}, \"type\": ${_type}, \"kind\": ${_kind_text}, ")
  string(APPEND _text "\"testonly\": ${_testonly}, \"deps\": ${_deps}, \"sources\": ${_sources}")
  if(_kind STREQUAL "library")
    foreach(_property test_deps headers test_headers private_headers generated model)
      string(TOUPPER "BX_${_property}" _name)
      get_target_property(_values ${target} ${_name})
      if(NOT _values)
        set(_values "")
      endif()
      if(_property MATCHES "headers|model")
        _bx_graph_paths(_values "${_source_dir}" ${_values})
      endif()
      _bx_json_array(_values ${_values})
      string(APPEND _text ", \"${_property}\": ${_values}")
    endforeach()
  endif()
  get_target_property(_export ${target} EXPORT_NAME)
  if(_export)
    _bx_json_string(_export "${_export}")
    string(APPEND _text ", \"export\": ${_export}")
  endif()
  _bx_graph_context(_context ${target} "${_source_dir}")
  string(APPEND _text "${_context}")
  get_target_property(_tests ${target} BX_TESTS)
  if(_tests)
    _bx_json_string(_tests "${_tests}")
    string(APPEND _text ", \"tests\": ${_tests}")
  endif()
  set(${var} "{${_text}}" PARENT_SCOPE)
endfunction()

# The graph's text of a target compiled with contexts from the caller
# (bx_context_from_caller), empty for others: the sources compiled without
# it, all of them where the target's own options lift it.
function(_bx_graph_context var target dir)
  set(${var} "" PARENT_SCOPE)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(_definitions ${target} COMPILE_DEFINITIONS)
  if(NOT _definitions OR NOT BX_CONTEXT_RULE IN_LIST _definitions)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_options ${target} COMPILE_OPTIONS)
  set(_own "")
  foreach(_src IN LISTS _sources)
    if(_src MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE _path)
    get_property(_source_options SOURCE "${_path}" TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS)
    if("${_options};${_source_options}" MATCHES "${BX_CONTEXT_RULE}")
      list(APPEND _own "${_path}")
    endif()
  endforeach()
  _bx_graph_paths(_own "${dir}" ${_own})
  _bx_json_array(_own ${_own})
  set(${var} ", \"context_from_caller\": true, \"own_context\": ${_own}" PARENT_SCOPE)
endfunction()

# _bx_graph_paths(var dir path ...): the paths (relative ones from `dir`)
# that lie in the source tree, relative to its top, without generator
# expressions and files of the build tree.
function(_bx_graph_paths var dir)
  set(_out "")
  foreach(_path IN LISTS ARGN)
    if(_path MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _path BASE_DIRECTORY "${dir}" NORMALIZE)
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${_path}" _built)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${_path}" _inside)
    if(_inside AND NOT _built)
      file(RELATIVE_PATH _rel "${CMAKE_SOURCE_DIR}" "${_path}")
      list(APPEND _out "${_rel}")
    endif()
  endforeach()
  set(${var} "${_out}" PARENT_SCOPE)
endfunction()

function(_bx_json_string var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${var} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(_bx_json_array var)
  set(_items "")
  foreach(_item IN LISTS ARGN)
    _bx_json_string(_s "${_item}")
    list(APPEND _items "${_s}")
  endforeach()
  list(JOIN _items ", " _text)
  set(${var} "[${_text}]" PARENT_SCOPE)
endfunction()

function(_bx_json_bool var name)
  if(${name})
    set(${var} true PARENT_SCOPE)
  else()
    set(${var} false PARENT_SCOPE)
  endif()
endfunction()
