# The Python that test programs run their independent checkers with
# (BX_PYTHON3 in their code): Debian's, which scripts/setup installs, ahead
# of whatever PATH finds first. A version manager's shim there would cost
# seconds per start, and some tests start Python many times.
find_program(BX_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(BX_PYTHON3 NAMES python3)

# bx_library(NAME name SRCS a.cc ... DEPS target ... [TEST_DEPS target ...]
#            [TEST_LABELS label ...] [TEST_TIMEOUT seconds])
#
# Declares one library for the current folder. Every "*_test.cc" file that
# sits beside the sources becomes part of one test program, "<name>_test",
# which links the library, GoogleTest and TEST_DEPS, and whose test cases are
# registered with CTest one by one. A folder without sources gives an
# interface library (headers only).
function(bx_library)
  cmake_parse_arguments(BX "" "NAME;TEST_TIMEOUT" "SRCS;DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  if(NOT BX_NAME)
    message(FATAL_ERROR "bx_library: NAME is required")
  endif()
  if(BX_SRCS)
    add_library(${BX_NAME} STATIC ${BX_SRCS})
    target_link_libraries(${BX_NAME} PUBLIC ${BX_DEPS} Threads::Threads)
  else()
    add_library(${BX_NAME} INTERFACE)
    target_link_libraries(${BX_NAME} INTERFACE ${BX_DEPS})
  endif()

  if(BX_BUILD_TESTS)
    file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc")
    if(_tests)
      bx_test(NAME ${BX_NAME}_test SRCS ${_tests} DEPS ${BX_NAME} ${BX_TEST_DEPS}
              LABELS ${BX_TEST_LABELS} TIMEOUT ${BX_TEST_TIMEOUT})
    endif()
  endif()
endfunction()

# bx_test(NAME name SRCS a_test.cc ... DEPS target ... [LABELS ...] [TIMEOUT s])
# A GoogleTest program whose cases CTest discovers when the tests run.
function(bx_test)
  cmake_parse_arguments(BX "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
  if(NOT BX_TIMEOUT)
    set(BX_TIMEOUT 120)
  endif()
  # Sanitizer builds run slower; scripts/sanitize scales every limit.
  if(BX_TEST_TIMEOUT_SCALE)
    math(EXPR BX_TIMEOUT "${BX_TIMEOUT} * ${BX_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${BX_NAME} ${BX_SRCS})
  target_link_libraries(${BX_NAME} PRIVATE ${BX_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${BX_NAME} PRIVATE
    BX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    BX_PYTHON3="${BX_PYTHON3}")
  # No test reaches the real instance metadata address by accident; a test
  # that talks to the fake's metadata service turns this off itself.
  set(_props TIMEOUT ${BX_TIMEOUT} ENVIRONMENT ZARQ_NODRA_METADATA_DISABLED=true)
  if(BX_LABELS)
    list(APPEND _props LABELS "${BX_LABELS}")
  endif()
  gtest_discover_tests(${BX_NAME}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${_props})
endfunction()

# bx_fuzzer(NAME name SRCS a_fuzzer.cc ... DEPS target ...)
# A libFuzzer program; declared only in BX_FUZZ builds (scripts/fuzz), never
# in the normal build.
function(bx_fuzzer)
  cmake_parse_arguments(BX "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT BX_FUZZ)
    return()
  endif()
  add_executable(${BX_NAME} ${BX_SRCS})
  target_link_libraries(${BX_NAME} PRIVATE ${BX_DEPS})
  target_link_options(${BX_NAME} PRIVATE -fsanitize=fuzzer)
endfunction()
