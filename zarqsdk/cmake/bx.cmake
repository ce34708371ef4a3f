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

# bx_library(NAME name [SRCS a.cc ...] [HEADERS x.h ...] [DEPS target ...]
#            [TEST_DEPS target ...] [TEST_HEADERS t.h ...] [TEST_LABELS label ...]
#            [TEST_TIMEOUT seconds] [EXPORT_NAME name] [NO_INSTALL])
#
# Declares one library for the current folder. A folder without sources
# gives an interface library (headers only). Its include roots come from
# the folder's scope: BX_INCLUDE_ROOT (the folder that "#include" paths
# start from, see bx_include_root) and, when set, BX_GENERATED_ROOT (the
# same for generated headers); installed, both are the prefix's include
# folder.
#
# DEPS are the targets the library links, publicly.
#
# In a folder whose scope sets BX_EXPORT (the SDK), the library, the
# folder's headers (every *.h but the TEST_HEADERS and *_test.h) and the
# HEADERS (generated ones, which install under their path below
# BX_GENERATED_ROOT) are installed, and the library joins the export set
# BX_EXPORT as <namespace>::<EXPORT_NAME>, also an alias in the build tree.
# EXPORT_NAME defaults to the name without "zarq_" and "service_". NO_INSTALL
# keeps a library of such a folder out (test helpers).
#
# With BX_BUILD_TESTS on, every "*_test.cc" file beside the sources becomes
# part of one test program, "<name>_test", which links the library,
# GoogleTest and TEST_DEPS, and whose test cases are registered with CTest
# one by one.
function(bx_library)
  cmake_parse_arguments(BX "NO_INSTALL" "NAME;TEST_TIMEOUT;EXPORT_NAME"
                        "SRCS;HEADERS;DEPS;TEST_DEPS;TEST_HEADERS;TEST_LABELS" ${ARGN})
  if(NOT BX_NAME)
    message(FATAL_ERROR "bx_library: NAME is required")
  endif()
  if(NOT BX_INCLUDE_ROOT)
    message(FATAL_ERROR "bx_library(${BX_NAME}): BX_INCLUDE_ROOT is not set in this folder's scope")
  endif()
  set(_includes "$<BUILD_INTERFACE:${BX_INCLUDE_ROOT}>")
  if(BX_GENERATED_ROOT)
    list(APPEND _includes "$<BUILD_INTERFACE:${BX_GENERATED_ROOT}>")
  endif()
  list(APPEND _includes "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")
  if(BX_SRCS)
    add_library(${BX_NAME} STATIC ${BX_SRCS} ${BX_HEADERS})
    target_link_libraries(${BX_NAME} PUBLIC ${BX_DEPS} Threads::Threads)
    target_include_directories(${BX_NAME} PUBLIC ${_includes})
    target_compile_features(${BX_NAME} PUBLIC cxx_std_23)
    # Every function and object in a section of its own, so that a program
    # linked with --gc-sections (bx_program) leaves out what it never
    # reaches: code, and vtables and tables the loader would relocate.
    if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
      target_compile_options(${BX_NAME} PRIVATE -ffunction-sections -fdata-sections)
    endif()
  else()
    add_library(${BX_NAME} INTERFACE ${BX_HEADERS})
    target_link_libraries(${BX_NAME} INTERFACE ${BX_DEPS})
    target_include_directories(${BX_NAME} INTERFACE ${_includes})
    target_compile_features(${BX_NAME} INTERFACE cxx_std_23)
  endif()

  if(BX_EXPORT AND NOT BX_NO_INSTALL)
    _bx_install_library()
  endif()

  if(BX_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
    if(_tests)
      bx_test(NAME ${BX_NAME}_test SRCS ${_tests} DEPS ${BX_NAME} ${BX_TEST_DEPS}
              LABELS ${BX_TEST_LABELS} TIMEOUT ${BX_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

# Install rules of bx_library's library (its variables in the caller's scope).
macro(_bx_install_library)
  if(NOT BX_EXPORT_NAME)
    string(REGEX REPLACE "^zarq_" "" BX_EXPORT_NAME "${BX_NAME}")
    string(REGEX REPLACE "^service_" "" BX_EXPORT_NAME "${BX_EXPORT_NAME}")
  endif()
  set_target_properties(${BX_NAME} PROPERTIES EXPORT_NAME ${BX_EXPORT_NAME})
  add_library(${BX_EXPORT_NAMESPACE}::${BX_EXPORT_NAME} ALIAS ${BX_NAME})
  install(TARGETS ${BX_NAME} EXPORT ${BX_EXPORT}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set_property(GLOBAL APPEND PROPERTY BX_EXPORTED_${BX_EXPORT} ${BX_NAME})

  file(GLOB _headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  list(FILTER _headers EXCLUDE REGEX "_test\\.h$")
  foreach(_h IN LISTS BX_TEST_HEADERS)
    list(REMOVE_ITEM _headers "${CMAKE_CURRENT_SOURCE_DIR}/${_h}")
  endforeach()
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
#         [PROPERTIES prop value ...])
# A GoogleTest program whose cases CTest discovers when the tests run, each
# with the test PROPERTIES given. Test programs see the repository's
# folders as BX_SOURCE_DIR and BX_BINARY_DIR.
function(bx_test)
  cmake_parse_arguments(BX "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS;PROPERTIES" ${ARGN})
  if(NOT BX_TIMEOUT)
    set(BX_TIMEOUT 120)
  endif()
  # Sanitizer builds run slower; scripts/sanitize scales every limit.
  if(BX_TEST_TIMEOUT_SCALE)
    math(EXPR BX_TIMEOUT "${BX_TIMEOUT} * ${BX_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${BX_NAME} ${BX_SRCS})
  target_link_libraries(${BX_NAME} PRIVATE ${BX_DEPS} GTest::gmock GTest::gtest_main)
  # The test programs' own sources at another optimisation level than the
  # build type's (BX_TEST_OPTIMIZE, e.g. -O0): the libraries they test keep
  # the build's.
  if(BX_TEST_OPTIMIZE)
    target_compile_options(${BX_NAME} PRIVATE ${BX_TEST_OPTIMIZE})
  endif()
  target_compile_definitions(${BX_NAME} PRIVATE
    BX_SOURCE_DIR="${baxtrel_SOURCE_DIR}" BX_BINARY_DIR="${baxtrel_BINARY_DIR}"
    BX_PYTHON3="${BX_PYTHON3}")
  # No test reaches the real instance metadata address by accident; a test
  # that talks to the fake's metadata service turns this off itself.
  set(_props TIMEOUT ${BX_TIMEOUT} ENVIRONMENT ZARQ_NODRA_METADATA_DISABLED=true)
  if(BX_LABELS)
    list(APPEND _props LABELS "${BX_LABELS}")
  endif()
  list(APPEND _props ${BX_PROPERTIES})
  gtest_discover_tests(${BX_NAME}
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
  elseif(BX_BUILD_TESTS AND BX_SEEDS)
    bx_test(NAME ${BX_NAME}_replay
            SRCS ${BX_SRCS} ${baxtrel_SOURCE_DIR}/testing/fuzzreplay/replay_test.cc
            DEPS ${BX_DEPS})
    target_include_directories(${BX_NAME}_replay PRIVATE ${baxtrel_SOURCE_DIR})
    target_compile_definitions(${BX_NAME}_replay PRIVATE
      BX_FUZZ_TARGET=${BX_NAME} BX_FUZZ_SEEDS="${CMAKE_CURRENT_SOURCE_DIR}/${BX_SEEDS}")
  endif()
endfunction()
