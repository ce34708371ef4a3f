# zarq_records(MODEL model.json CHUNKS n [OPERATIONS m INTERFACE pkg]
#              [SRCS a.cc ...] [DEPS ...] [TEST_DEPS ...] [TEST_HEADERS ...]
#              [TEST_LABELS ...] [TESTONLY])
#
# Generates the records of a service model (fwd.h, records.h,
# records_<i>.h/.cc for i < n) with zarqsdk/codegen/gen_records.py into
# <folder> below BX_GENERATED_ROOT, <folder> being the path includes name
# the current folder by (bx_include_path), and declares the folder's
# library of them and of the hand-written SRCS beside them (bx_library, so
# it is named by its folder, *_test.cc files of the folder become its test
# program, and the generated headers are installed with the folder's own). The headers are included as
# "<folder>/records.h". The step runs again when the model or the generator
# changes; files whose text stays the same keep their times, so they are
# not recompiled.
#
# With OPERATIONS m, the model's client section is generated too, with
# zarqsdk/codegen/gen_operations.py: operations.h (the client class, over
# zarq_service_serviceclient) and operations_<i>.cc for i < m, and with
# INTERFACE pkg (the interface package the model's client section names)
# also <pkg>/interface.h and dispatch.cc.
function(zarq_records)
  cmake_parse_arguments(ZR "TESTONLY" "MODEL;CHUNKS;OPERATIONS;INTERFACE"
                        "SRCS;DEPS;TEST_DEPS;TEST_HEADERS;TEST_LABELS" ${ARGN})
  if(NOT ZR_CHUNKS)
    set(ZR_CHUNKS 4)
  endif()
  set(_gen_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  bx_include_path(_inc ${CMAKE_CURRENT_SOURCE_DIR})
  set(_out ${BX_GENERATED_ROOT}/${_inc})
  set(_headers ${_out}/fwd.h ${_out}/records.h ${_out}/events.h)
  set(_sources)
  math(EXPR _last "${ZR_CHUNKS} - 1")
  foreach(i RANGE ${_last})
    list(APPEND _headers ${_out}/records_${i}.h)
    list(APPEND _sources ${_out}/records_${i}.cc)
  endforeach()
  add_custom_command(
    OUTPUT ${_out}/generated.stamp ${_headers} ${_sources}
    COMMAND ${ZARQ_CODEGEN_PYTHON} ${_gen_dir}/gen_records.py --model ${ZR_MODEL} --out ${_out}
            --include-dir ${_inc} --chunks ${ZR_CHUNKS}
    DEPENDS ${ZR_MODEL} ${_gen_dir}/gen_records.py ${_gen_dir}/model.py ${_gen_dir}/cpp.py
    COMMENT "Generating the records of ${ZR_MODEL}"
    VERBATIM)
  if(ZR_OPERATIONS)
    set(_op_headers ${_out}/operations.h)
    set(_op_sources)
    if(ZR_INTERFACE)
      list(APPEND _op_headers ${_out}/${ZR_INTERFACE}/interface.h)
      list(APPEND _op_sources ${_out}/dispatch.cc)
    endif()
    math(EXPR _op_last "${ZR_OPERATIONS} - 1")
    foreach(i RANGE ${_op_last})
      list(APPEND _op_sources ${_out}/operations_${i}.cc)
    endforeach()
    add_custom_command(
      OUTPUT ${_out}/operations.stamp ${_op_headers} ${_op_sources}
      COMMAND ${ZARQ_CODEGEN_PYTHON} ${_gen_dir}/gen_operations.py --model ${ZR_MODEL} --out ${_out}
              --include-dir ${_inc} --chunks ${ZR_OPERATIONS}
      DEPENDS ${ZR_MODEL} ${_gen_dir}/gen_operations.py ${_gen_dir}/gen_records.py ${_gen_dir}/model.py
              ${_gen_dir}/cpp.py
      COMMENT "Generating the operations of ${ZR_MODEL}"
      VERBATIM)
    list(APPEND _headers ${_op_headers})
    list(APPEND _sources ${_op_sources})
    list(APPEND ZR_DEPS zarq_service_serviceclient)
  endif()
  # Line tables only: full debug information of the generated tables and
  # accessors costs more compile time than all the rest of their code, and
  # nobody steps through them.
  set_source_files_properties(${_sources} PROPERTIES
    COMPILE_OPTIONS "$<$<OR:$<CONFIG:Debug>,$<CONFIG:RelWithDebInfo>>:-g1>")
  set(_testonly "")
  if(ZR_TESTONLY)
    set(_testonly TESTONLY)
  endif()
  bx_library(SRCS ${_sources} ${ZR_SRCS} HEADERS ${_headers} ${_testonly}
             DEPS zarq_shape zarq_zarqutil zarq_protocol zarq_request zarq ${ZR_DEPS}
             TEST_DEPS ${ZR_TEST_DEPS} TEST_HEADERS ${ZR_TEST_HEADERS}
             TEST_LABELS ${ZR_TEST_LABELS} ${ZR_UNPARSED_ARGUMENTS})
  bx_library_name(_name)
  set_target_properties(${_name} PROPERTIES BX_MODEL ${ZR_MODEL})
endfunction()
