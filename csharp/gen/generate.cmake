# Writes the C# binding's generated sources from the library's tables:
#   Tables.g.cs  the QzStream enumeration, the stream start/stop and camera
#                setting entry points and their dispatch (from qz_streams.h);
#   Layout.g.cs  (LAYOUT_OUTPUT, tests only) the record sizes and field
#                offsets qzlib.h asserts, to check the C# structs against.
#
#   cmake -DCC=... -DINCLUDE_DIR=... -DSOURCE=tables.c -DOUTPUT=Tables.g.cs
#         [-DLAYOUT_OUTPUT=Layout.g.cs] -P generate.cmake
cmake_minimum_required(VERSION 3.16)

function(pascal_case stem out)
  string(REPLACE "_" ";" parts "${stem}")
  set(result "")
  foreach(part IN LISTS parts)
    string(SUBSTRING "${part}" 0 1 head)
    string(SUBSTRING "${part}" 1 -1 tail)
    string(TOUPPER "${head}" head)
    string(APPEND result "${head}${tail}")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(camel_case stem out)
  pascal_case("${stem}" pascal)
  string(SUBSTRING "${pascal}" 0 1 head)
  string(SUBSTRING "${pascal}" 1 -1 tail)
  string(TOLOWER "${head}" head)
  set(${out} "${head}${tail}" PARENT_SCOPE)
endfunction()

function(write_if_different path content)
  file(WRITE ${path}.tmp "${content}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/header_scan.cmake)
qz_preprocess(raw ${SOURCE} ${SOURCE} -I${INCLUDE_DIR})
# One record per table line, whatever line breaks the preprocessor kept.
string(REGEX REPLACE "[ \t\r\n]+" " " raw "${raw}")
string(REPLACE "@" ";" records "${raw}")

set(enum "")
set(imports "")
set(names "")
set(stems "")
set(configs "")
set(setter_imports "")
set(setter_methods "")
set(reader_imports "")
set(pop_imports "")
set(number 0)
set(setting_number 0)
set(settings_enum "")
file(READ ${CMAKE_CURRENT_LIST_DIR}/../Qzlib/Native.cs hand_written)
foreach(record IN LISTS records)
  string(STRIP "${record}" record)
  if(record MATCHES "^STREAM ([A-Za-z0-9_]+)\\|\"([^\"]*)\"\\|([A-Z]+)$")
    set(stem ${CMAKE_MATCH_1})
    set(display ${CMAKE_MATCH_2})
    set(kind ${CMAKE_MATCH_3})
    pascal_case(${stem} pascal)
    string(APPEND enum "        /// <summary>${display} (QZ_STREAM_* = ${number}).</summary>\n        ${pascal} = ${number},\n")
    if(kind STREQUAL "CONFIG")
      string(APPEND imports "        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]\n        internal static extern int qz_${stem}_init(int instanceId, [MarshalAs(UnmanagedType.LPStr)] string config);\n")
      string(APPEND configs "                case QzStream.${pascal}: return true;\n")
    else()
      string(APPEND imports "        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]\n        internal static extern int qz_${stem}_init(int instanceId);\n")
    endif()
    string(APPEND imports "        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]\n        internal static extern int qz_${stem}_uninit(int instanceId);\n")
    string(APPEND names "                case QzStream.${pascal}: return \"${display}\";\n")
    string(APPEND stems "                case QzStream.${pascal}: return \"${stem}\";\n")
    math(EXPR number "${number} + 1")
  elseif(record MATCHES "^SETTING ([A-Za-z0-9_]+)\\|([A-Za-z0-9_]+)\\|([a-z]+)\\|([A-Za-z0-9_]+)$")
    set(setting ${CMAKE_MATCH_1})
    set(value_type ${CMAKE_MATCH_3})
    camel_case(${CMAKE_MATCH_4} value)
    pascal_case(${setting} pascal)
    string(APPEND settings_enum "        /// <summary>qz_set_${setting} (QZ_SETTING_* = ${setting_number}).</summary>\n        ${pascal} = ${setting_number},\n")
    math(EXPR setting_number "${setting_number} + 1")
    string(APPEND setter_imports "        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]\n        internal static extern int qz_set_${setting}(int instanceId, ${value_type} ${value});\n")
    string(APPEND setter_methods "        /// <summary>Camera setting qz_set_${setting}; throws QzRefusedException when the camera refuses, QzException (-1) when it is not running.</summary>\n        public void Set${pascal}(${value_type} ${value}) { CheckSetting(\"qz_set_${setting}\", Native.qz_set_${setting}(Id, ${value})); }\n\n")
  elseif(record MATCHES "^READER ([A-Za-z0-9_]+)\\|([A-Za-z0-9_]+)\\|([A-Za-z0-9_]+)$")
    # A getter Native.cs declares by hand (with its typed record) is left to it.
    string(FIND "${hand_written}" " qz_${CMAKE_MATCH_1}(" by_hand)
    if(NOT by_hand EQUAL -1)
      continue()
    endif()
    # Records of these readers hold caller buffers or are large: passed as
    # unmanaged memory the device layer lays out.
    string(APPEND reader_imports "        /// <summary>qz_${CMAKE_MATCH_1}(int, ${CMAKE_MATCH_3}*).</summary>\n        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]\n        internal static extern int qz_${CMAKE_MATCH_1}(int instanceId, IntPtr data);\n")
  elseif(record MATCHES "^POP ([A-Za-z0-9_]+)\\|([A-Za-z0-9_]+)\\|([A-Za-z0-9_]+)$")
    string(APPEND pop_imports "        /// <summary>qz_${CMAKE_MATCH_1}(int, ${CMAKE_MATCH_3}* records, QZSampleInfo* infos, int max_count, int timeout_ms).</summary>\n        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]\n        internal static extern int qz_${CMAKE_MATCH_1}(int instanceId, IntPtr records, [Out] QZSampleInfo[] infos, int maxCount, int timeoutMs);\n")
  elseif(NOT record STREQUAL "")
    message(FATAL_ERROR "unreadable table line: ${record}")
  endif()
endforeach()
qz_result_codes(codes)
set(results "")
foreach(code IN LISTS codes)
  string(REGEX MATCH "^QZ_([A-Z_]+)\\|(-?[0-9]+)\\|(.*)$" _ "${code}")
  set(value ${CMAKE_MATCH_2})
  set(text "${CMAKE_MATCH_3}")
  string(TOLOWER "${CMAKE_MATCH_1}" lower)
  pascal_case(${lower} pascal)
  string(APPEND results "        /// <summary>QZ_${CMAKE_MATCH_1}: ${text}.</summary>\n        ${pascal} = ${value},\n")
endforeach()
if(number EQUAL 0)
  message(FATAL_ERROR "no streams found in ${INCLUDE_DIR}/qz_streams.h")
endif()

write_if_different(${OUTPUT} "// Generated from include/qz_streams.h and qzlib.h by csharp/gen/generate.cmake; do not edit.
// Regenerate with `cmake --build <build> --target csharp_sources` after changing the stream or settings tables.
using System;
using System.Runtime.InteropServices;

namespace Qzlib
{
    /// <summary>The device's streams, numbered as QZ_STREAM_* in qzlib.h (slot order).</summary>
    public enum QzStream
    {
${enum}    }

    /// <summary>The library's result codes by name, as QZ_RESULT_TABLE in qzlib.h
    /// (QZ_ERR_INVALID_ID is ErrInvalidId); positive answers have no name.</summary>
    public enum QzResult
    {
${results}    }

    /// <summary>The camera settings, numbered as QZ_SETTING_* in qzlib.h (qz_set_camera_setting).</summary>
    public enum QzSetting
    {
${settings_enum}    }

    internal static partial class Native
    {
        internal const int StreamCount = ${number};

${imports}
${setter_imports}
${reader_imports}
${pop_imports}
        internal static bool NeedsConfig(QzStream stream)
        {
            switch (stream)
            {
${configs}                default: return false;
            }
        }

        internal static string DisplayName(QzStream stream)
        {
            switch (stream)
            {
${names}                default: return stream.ToString();
            }
        }

        /// <summary>The stream's stem in the C entry points (imu_sensor for qz_imu_sensor_init).</summary>
        internal static string Stem(QzStream stream)
        {
            switch (stream)
            {
${stems}                default: return stream.ToString();
            }
        }
    }

    public sealed partial class QzDevice
    {
${setter_methods}    }
}
")

if(LAYOUT_OUTPUT)
  qz_layout_lines("            new Size(\"@record@\", @size@),\n"
                  "            new Offset(\"@record@\", \"@field@\", @offset@),\n" sizes offsets)
  write_if_different(${LAYOUT_OUTPUT} "// Generated at build time from the layout checks in qzlib.h; do not edit.
namespace Qzlib.Tests
{
    internal static class HeaderLayout
    {
        internal sealed class Size { internal readonly string Record; internal readonly int Bytes; internal Size(string r, int b) { Record = r; Bytes = b; } }
        internal sealed class Offset { internal readonly string Record, Field; internal readonly int At; internal Offset(string r, string f, int a) { Record = r; Field = f; At = a; } }

        internal static readonly Size[] Sizes =
        {
${sizes}        };

        internal static readonly Offset[] Offsets =
        {
${offsets}        };
    }
}
")
endif()
