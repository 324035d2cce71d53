# Cuts the first ```c block out of README.md, compiles it as C11 against the
# built library and runs it against the simulator's default world: the README's
# example must build as pasted and print real samples.
#
#   cmake -DREADME=... -DCC=... -DWORK_DIR=... -DINCLUDES=a;b -DLIBRARY=... -DSDK_DIR=...
#         [-DSAN_FLAGS=...] -P readme_example.cmake
cmake_minimum_required(VERSION 3.16)
file(READ ${README} text)
string(FIND "${text}" "```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${README} has no ```c block")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${text}" ${start} -1 rest)
string(FIND "${rest}" "\n```" end)
string(SUBSTRING "${rest}" 0 ${end} program)

file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/readme_example.c "${program}\n")
set(include_args "")
foreach(dir ${INCLUDES})
  list(APPEND include_args -I${dir})
endforeach()
get_filename_component(libdir ${LIBRARY} DIRECTORY)
separate_arguments(san UNIX_COMMAND "${SAN_FLAGS}")
execute_process(COMMAND ${CC} -std=c11 -Wall -Wextra -Werror ${san} ${include_args}
                        -o ${WORK_DIR}/readme_example ${WORK_DIR}/readme_example.c ${LIBRARY}
                        -Wl,-rpath,${libdir}:${SDK_DIR} -Wl,-rpath-link,${SDK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example does not compile:\n${out}\n${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/readme_example RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                TIMEOUT 30)
message(STATUS "${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README's C example failed (${rc}):\n${out}\n${err}")
endif()
foreach(sample "pose " "acceleration " "colour ")
  if(NOT out MATCHES "\n${sample}[^\n]*[0-9]")
    message(FATAL_ERROR "the README's C example printed no ${sample}sample:\n${out}")
  endif()
endforeach()
