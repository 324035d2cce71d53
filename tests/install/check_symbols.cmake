# Checks the dynamic symbol table of libqzlib.so against the C interface:
# every entry point exported, no other C-linkage symbol, and C++ symbols only
# from namespace jb_qz (plus the standard library's vague-linkage copies of
# inline code, which namespace std exports by default visibility, and the
# weak typeinfo of the SDK view's classes).
#
# The list of entry points comes from entry_points.c (the tables plus the
# fixed names) and must also match the functions qzlib.h declares.
#
#   cmake -DLIBRARY=<libqzlib.so> -DNM=<nm> -DCC=<C compiler> -DINCLUDE_DIR=<include>
#         -DEXPORT_INCLUDE_DIR=<dir of qzlib_export.h> -DENTRIES=<entry_points.c>
#         -DEXPECTED_COUNT=<n> -P check_symbols.cmake
cmake_minimum_required(VERSION 3.16)
foreach(var LIBRARY NM CC INCLUDE_DIR EXPORT_INCLUDE_DIR ENTRIES EXPECTED_COUNT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_symbols: ${var} not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/header_scan.cmake)

qz_preprocess(expanded ${ENTRIES} ${ENTRIES} -I${INCLUDE_DIR})
string(REGEX MATCHALL "ENTRY +[A-Za-z0-9_]+" entries "${expanded}")
set(expected "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "ENTRY +" "" entry "${entry}")
  list(APPEND expected ${entry})
endforeach()
list(LENGTH expected n_expected)
list(REMOVE_DUPLICATES expected)
list(LENGTH expected n_unique)
if(NOT n_expected EQUAL EXPECTED_COUNT OR NOT n_unique EQUAL n_expected)
  message(FATAL_ERROR "expected ${EXPECTED_COUNT} distinct entry points, derived ${n_expected} (${n_unique} distinct)")
endif()

# What the header declares: every QZLIB_EXPORT function, macro-made ones too.
qz_declared_entry_points(declared)
set(mismatch "")
foreach(name IN LISTS declared)
  if(NOT name IN_LIST expected)
    list(APPEND mismatch "declared in qzlib.h but not in entry_points.c: ${name}")
  endif()
endforeach()
foreach(name IN LISTS expected)
  if(NOT name IN_LIST declared)
    list(APPEND mismatch "in entry_points.c but not declared in qzlib.h: ${name}")
  endif()
endforeach()
if(mismatch)
  list(JOIN mismatch "\n  " text)
  message(FATAL_ERROR "entry point lists disagree:\n  ${text}")
endif()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D failed on ${LIBRARY}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${table}")

# Left by the linker or the toolchain in every shared object.
set(standard _init _fini _edata _end __bss_start _DYNAMIC _GLOBAL_OFFSET_TABLE_ __dso_handle)

set(exported "")
set(faults "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    continue()
  endif()
  set(kind "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "@.*" "" name "${name}")  # symbol version
  if(name MATCHES "^_Z")
    # Itanium mangling: nested names of namespace jb_qz (functions, data,
    # typeinfo, vtables, guard variables, local statics).
    if(name MATCHES "^_Z(T[IVST]|GV|TH|TW)?Z?N[KVr]*5jb_qz")
      continue()
    endif()
    # Inline code of the standard library, emitted weak in every user.
    if(kind MATCHES "^[WVu]$" AND name MATCHES "^_Z(T[IVS]|GV)?Z?N?[KVr]*(St|9__gnu_cxx)")
      continue()
    endif()
    # Weak typeinfo and vtables of the SDK view's classes (qz::, exported by
    # the SDK header): UBSan's vptr check, for one, makes every user emit them.
    if(kind MATCHES "^[VW]$" AND name MATCHES "^_ZT[IVS]N2qz")
      continue()
    endif()
    list(APPEND faults "C++ symbol outside jb_qz: ${kind} ${name}")
  else()
    list(FIND standard "${name}" is_standard)
    if(is_standard GREATER -1)
      continue()
    endif()
    # Instrumentation of sanitizer builds (ASan's ODR indicators and the like).
    if(name MATCHES "^__(odr_asan|asan|ubsan|tsan|lsan|sancov)[._]")
      continue()
    endif()
    list(APPEND exported ${name})
    list(FIND expected "${name}" is_expected)
    if(is_expected EQUAL -1)
      list(APPEND faults "C-linkage symbol that is no entry point: ${kind} ${name}")
    elseif(NOT kind STREQUAL "T")
      list(APPEND faults "entry point is not a function: ${kind} ${name}")
    endif()
  endif()
endforeach()
foreach(entry IN LISTS expected)
  list(FIND exported "${entry}" found)
  if(found EQUAL -1)
    list(APPEND faults "entry point not exported: ${entry}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "exported symbols of ${LIBRARY}:\n  ${text}")
endif()
message(STATUS "${n_expected} entry points exported, nothing else with C linkage, C++ only from jb_qz")
