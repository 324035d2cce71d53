# What the build's scripts (cmake -P) read from the public headers: the
# bindings' generators and the interface checks share these, so they agree
# on what qzlib.h declares and asserts.

# `out` = `source` through the C preprocessor ${CC}, with the `flags` that
# follow; `what` names the source in the failure message.
function(qz_preprocess out what source)
  execute_process(COMMAND ${CC} -E -P -x c ${ARGN} ${source}
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "preprocessing ${what} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# `out` = the names of the functions qzlib.h declares: every QZLIB_EXPORT
# one, macro-made ones too (needs CC, INCLUDE_DIR, EXPORT_INCLUDE_DIR).
function(qz_declared_entry_points out)
  qz_preprocess(header qzlib.h ${INCLUDE_DIR}/qzlib.h -DQZLIB_EXPORT=QZ_DECLARED_ENTRY -I${INCLUDE_DIR}
                -I${EXPORT_INCLUDE_DIR})
  string(REGEX MATCHALL "QZ_DECLARED_ENTRY[^;(]*[ *]qz_[A-Za-z0-9_]+ *\\(" declarations "${header}")
  set(names "")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".*[ *](qz_[A-Za-z0-9_]+) *\\($" "\\1" name "${declaration}")
    list(APPEND names ${name})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# The record sizes and field offsets qzlib.h asserts (QZ_CHECK_SIZE,
# QZ_CHECK_AT), one line each in the caller's language: `size_line` with
# @record@ and @size@ replaced, `offset_line` with @record@, @field@ and
# @offset@ (needs INCLUDE_DIR).
function(qz_layout_lines size_line offset_line sizes_out offsets_out)
  file(STRINGS ${INCLUDE_DIR}/qzlib.h checks REGEX "^QZ_CHECK_(SIZE|AT)\\(")
  set(sizes "")
  set(offsets "")
  foreach(line IN LISTS checks)
    if(line MATCHES "^QZ_CHECK_SIZE\\(([A-Za-z0-9_]+), *([0-9]+)\\)")
      string(REPLACE "@record@" "${CMAKE_MATCH_1}" text "${size_line}")
      string(REPLACE "@size@" "${CMAKE_MATCH_2}" text "${text}")
      string(APPEND sizes "${text}")
    elseif(line MATCHES "^QZ_CHECK_AT\\(([A-Za-z0-9_]+), *([][A-Za-z0-9_]+), *([0-9]+)\\)")
      string(REPLACE "@record@" "${CMAKE_MATCH_1}" text "${offset_line}")
      string(REPLACE "@field@" "${CMAKE_MATCH_2}" text "${text}")
      string(REPLACE "@offset@" "${CMAKE_MATCH_3}" text "${text}")
      string(APPEND offsets "${text}")
    else()
      message(FATAL_ERROR "unreadable layout check in qzlib.h: ${line}")
    endif()
  endforeach()
  set(${sizes_out} "${sizes}" PARENT_SCOPE)
  set(${offsets_out} "${offsets}" PARENT_SCOPE)
endfunction()

# The result codes of QZ_RESULT_TABLE in qzlib.h, one "NAME|value|text" entry
# each, in the table's order (needs INCLUDE_DIR).
function(qz_result_codes out)
  file(READ ${INCLUDE_DIR}/qzlib.h header)
  string(FIND "${header}" "#define QZ_RESULT_TABLE(X)" at)
  if(at LESS 0)
    message(FATAL_ERROR "no QZ_RESULT_TABLE in ${INCLUDE_DIR}/qzlib.h")
  endif()
  string(SUBSTRING "${header}" ${at} -1 header)
  # The macro ends at the first line without a continuation.
  string(REGEX MATCH "^([^\n]*\\\\\n)*[^\n]*" table "${header}")
  string(REGEX REPLACE "[ \t]*\\\\\n[ \t]*" " " table "${table}")
  string(REGEX MATCHALL "X\\(QZ_[A-Z_]+, *-?[0-9]+, *\"[^\"]*\"\\)" entries "${table}")
  set(codes "")
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "X\\((QZ_[A-Z_]+), *(-?[0-9]+), *\"([^\"]*)\"\\)" _ "${entry}")
    list(APPEND codes "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}|${CMAKE_MATCH_3}")
  endforeach()
  if(NOT codes)
    message(FATAL_ERROR "unreadable QZ_RESULT_TABLE in ${INCLUDE_DIR}/qzlib.h")
  endif()
  set(${out} "${codes}" PARENT_SCOPE)
endfunction()
