# Writes the Python package's _tables.py: the stream and settings tables
# (preprocessed from qz_streams.h) and the record layouts asserted in qzlib.h
# (QZ_CHECK_SIZE / QZ_CHECK_AT), which the package checks its ctypes records
# against at import.
#
#   cmake -DCC=... -DINCLUDE_DIR=... -DSOURCE=gen_tables.c -DOUTPUT=_tables.py -P generate_tables.cmake
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/header_scan.cmake)
qz_preprocess(tables ${SOURCE} ${SOURCE} -I${INCLUDE_DIR})
string(REGEX REPLACE "\n[ \t]*\n+" "\n" tables "${tables}")

qz_layout_lines("    \"@record@\": @size@,\n" "    (\"@record@\", \"@field@\", @offset@),\n" sizes offsets)

file(STRINGS ${INCLUDE_DIR}/qzlib.h log_defines REGEX "^#define QZ_LOG_[A-Z]+ [0-9]+")
set(log_levels "")
foreach(line IN LISTS log_defines)
  string(REGEX MATCH "^#define QZ_LOG_([A-Z]+) ([0-9]+)" _ "${line}")
  string(APPEND log_levels "    \"${CMAKE_MATCH_1}\": ${CMAKE_MATCH_2},\n")
endforeach()

file(STRINGS ${INCLUDE_DIR}/qzlib.h format_defines REGEX "^#define QZ_(COLOR|DEPTH)_FORMAT_[A-Z0-9]+ [0-9]+")
set(image_formats "")
foreach(line IN LISTS format_defines)
  string(REGEX MATCH "^#define QZ_([A-Z0-9_]+) ([0-9]+)" _ "${line}")
  string(APPEND image_formats "    \"${CMAKE_MATCH_1}\": ${CMAKE_MATCH_2},\n")
endforeach()

qz_result_codes(codes)
set(results "")
foreach(code IN LISTS codes)
  string(REGEX MATCH "^QZ_([A-Z_]+)\\|(-?[0-9]+)\\|" _ "${code}")
  string(APPEND results "    (\"${CMAKE_MATCH_1}\", ${CMAKE_MATCH_2}),\n")
endforeach()

file(WRITE ${OUTPUT}.tmp "\"\"\"Generated at build time from qz_streams.h and qzlib.h; do not edit.\"\"\"
# The version of qzlib.h the package was built with.
VERSION = \"${VERSION}\"
# STREAMS: (stem, display name, start kind), in slot order: the stream number is the index.
# SETTINGS: (setter name, camera stem, value type). READERS: (getter without get_, stem, record,
# COPY or REF).
${tables}
# Record sizes and field offsets, as qzlib.h asserts them.
RECORD_SIZES = {
${sizes}}
FIELD_OFFSETS = (
${offsets})
# Levels of the library's diagnostic lines (QZ_LOG_*).
LOG_LEVELS = {
${log_levels}}
# Codes of the image records' `format` field (QZ_COLOR_FORMAT_*, QZ_DEPTH_FORMAT_*).
IMAGE_FORMATS = {
${image_formats}}
# The named result codes (QZ_RESULT_TABLE without the QZ_ prefix), in the table's order.
RESULTS = (
${results})
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
