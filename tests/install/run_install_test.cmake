# Installs the build tree into a scratch prefix, first as a plain
# `cmake --install` (which must hold no simulator file), then adds
# `--component sim` (which must land in its own directories only), then builds
# the outside project in consumer/ against it as a user would -- through the
# CMake package and through pkg-config -- and runs the programs, the installed
# qzmon, the installed Python package and the installed C# binding against
# the simulator's default world through bin/qzsim-run, as the READMEs say.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=...
#         -DCC=... -DCXX=... -DCONFIG=... [-DSAN_FLAGS=...] [-DQZMON=ON] -P run_install_test.cmake
cmake_minimum_required(VERSION 3.16)
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR CC CXX LIBDIR VERSION SOVERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_install_test: ${var} not set")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

set(config_args "")
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})

# ---- the default install: the library, headers, qzmon, package files, Python -------
set(lib ${prefix}/${LIBDIR})
set(default_files
    ${lib}/libqzlib.so.${VERSION}
    include/qzlib.h include/qzlib.hpp include/qz_device.h include/qz_streams.h include/qzlib_export.h
    ${LIBDIR}/cmake/qzlib/qzlibConfig.cmake ${LIBDIR}/cmake/qzlib/qzlibConfigVersion.cmake
    ${LIBDIR}/cmake/qzlib/qzlibTargets.cmake ${LIBDIR}/pkgconfig/qzlib.pc)
if(QZMON)
  list(APPEND default_files bin/qzmon)
  if(MANDIR)
    list(APPEND default_files ${MANDIR}/man1/qzmon.1)
  endif()
endif()
if(PYTHONDIR)
  list(APPEND default_files ${PYTHONDIR}/qzlib/__init__.py ${PYTHONDIR}/qzlib/_tables.py
       ${PYTHONDIR}/qzlib/_location.py)
endif()
function(expect_installed)
  foreach(file ${ARGN})
    if(NOT IS_ABSOLUTE ${file})
      set(file ${prefix}/${file})
    endif()
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
endfunction()
expect_installed(${default_files})
set(sim_patterns libqzsdk* qz_sdk.h qzsim.h qzlibSimTargets* qzlib-sim* qzsim-run)
function(sim_files_in out)
  set(found "")
  foreach(pattern ${sim_patterns})
    file(GLOB_RECURSE hits "${prefix}/${pattern}")
    list(APPEND found ${hits})
  endforeach()
  foreach(dir ${prefix}/${LIBDIR}/qzlib-sim ${prefix}/include/qzlib-sim)
    if(IS_DIRECTORY ${dir})
      list(APPEND found ${dir})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
sim_files_in(stray)
if(stray)
  message(FATAL_ERROR "the default install holds simulator files:\n${stray}")
endif()

# ---- plus --component sim: in lib/qzlib-sim and include/qzlib-sim only --------------------
run("cmake --install --component sim" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args}
    --component sim)
set(sim_lib ${lib}/qzlib-sim)
set(sim_expected ${sim_lib}/libqzsdk.so include/qzlib-sim/qz_sdk.h include/qzlib-sim/qzsim.h
    ${LIBDIR}/cmake/qzlib/qzlibSimTargets.cmake ${LIBDIR}/pkgconfig/qzlib-sim.pc bin/qzsim-run)

expect_installed(${sim_expected})
sim_files_in(sim_files)
foreach(file ${sim_files})
  file(RELATIVE_PATH where ${prefix} ${file})
  if(NOT where MATCHES "^(${LIBDIR}/qzlib-sim|include/qzlib-sim|${LIBDIR}/cmake/qzlib/qzlibSimTargets|${LIBDIR}/pkgconfig/qzlib-sim.pc|bin/qzsim-run$)")
    message(FATAL_ERROR "simulator file where a vendor SDK's would be: ${where}")
  endif()
endforeach()

foreach(link libqzlib.so:libqzlib.so.${SOVERSION} libqzlib.so.${SOVERSION}:libqzlib.so.${VERSION})
  string(REPLACE ":" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${lib}/${name})
    message(FATAL_ERROR "${lib}/${name} is not a symbolic link")
  endif()
  file(READ_SYMLINK ${lib}/${name} points_to)
  if(NOT points_to STREQUAL target)
    message(FATAL_ERROR "${lib}/${name} points to ${points_to}, not ${target}")
  endif()
endforeach()
find_program(READELF readelf)
if(READELF)
  run("readelf" ${READELF} -d ${lib}/libqzlib.so.${VERSION})
  if(NOT run_output MATCHES "SONAME[^\n]*\\[libqzlib\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "libqzlib.so.${VERSION} has no SONAME libqzlib.so.${SOVERSION}:\n${run_output}")
  endif()
endif()

# ---- the outside project, both ways --------------------------------------------------
set(san_args "")
if(SAN_FLAGS)
  set(san_args "-DCMAKE_C_FLAGS=${SAN_FLAGS}" "-DCMAKE_CXX_FLAGS=${SAN_FLAGS}"
               "-DCMAKE_EXE_LINKER_FLAGS=${SAN_FLAGS}")
endif()
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
# A prefix off the loader path, and the simulator, which is found only when
# asked for: every program runs through qzsim-run, as the READMEs say, with
# nothing on the loader path of the test's own.
unset(ENV{LD_LIBRARY_PATH})
set(qzsim_run ${prefix}/bin/qzsim-run)
foreach(way package pkgconfig)
  set(build ${WORK_DIR}/build-${way})
  run("configure the consumer (${way})" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_BUILD_TYPE=Debug -DQZ_CONSUME=${way} -DQZ_VERSION=${VERSION} ${san_args})
  run("build the consumer (${way})" ${CMAKE_COMMAND} --build ${build})
  foreach(program consume_c consume_cpp consume_hpp)
    run("run ${program} (${way})" ${qzsim_run} ${build}/${program})
    if(NOT run_output MATCHES "${program}: QZSIM0001 ")
      message(FATAL_ERROR "${program} (${way}) printed:\n${run_output}")
    endif()
    message(STATUS "${way}: ${run_output}")
  endforeach()
endforeach()

# pkg-config by hand too, the way a Makefile uses it.
find_program(PKG_CONFIG pkg-config REQUIRED)
run("pkg-config" ${PKG_CONFIG} --cflags --libs qzlib qzlib-sim)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(san UNIX_COMMAND "${SAN_FLAGS}")
run("cc with pkg-config flags" ${CC} -std=c11 ${san} -o ${WORK_DIR}/consume_c_plain ${CONSUMER_DIR}/consume.c ${flags})
# Without qzsim-run the program does not find the simulator (nor, off the
# loader path, libqzlib.so): the step the README asks for is needed.
execute_process(COMMAND ${WORK_DIR}/consume_c_plain RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "consume_c_plain ran against the simulator without qzsim-run")
endif()
execute_process(COMMAND ${qzsim_run} ./consume_c_plain WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE rc
                OUTPUT_VARIABLE run_output ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "qzsim-run ./consume_c_plain failed (${rc}):\n${run_output}\n${err}")
endif()
if(NOT run_output MATCHES "consume_c: QZSIM0001 ")
  message(FATAL_ERROR "consume_c_plain printed:\n${run_output}")
endif()

# The README's C program, built and run with the README's commands:
#   cc -std=c11 app.c $(pkg-config --cflags --libs qzlib qzlib-sim) -o app
#   /opt/qzlib/bin/qzsim-run ./app
if(README)
  file(READ ${README} text)
  string(FIND "${text}" "```c\n" start)
  math(EXPR start "${start} + 5")
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" end)
  string(SUBSTRING "${rest}" 0 ${end} program)
  if(NOT text MATCHES "cc -std=c11 app.c \\$\\(pkg-config --cflags --libs qzlib qzlib-sim\\) -o app\n +/opt/qzlib/bin/qzsim-run ./app\n")
    message(FATAL_ERROR "the README no longer builds and runs its C program with the commands this test follows")
  endif()
  set(app_dir ${WORK_DIR}/readme-app)
  file(MAKE_DIRECTORY ${app_dir})
  file(WRITE ${app_dir}/app.c "${program}\n")
  execute_process(COMMAND ${CC} -std=c11 ${san} app.c ${flags} -o app WORKING_DIRECTORY ${app_dir}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's C program does not build as the README says:\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${qzsim_run} ./app WORKING_DIRECTORY ${app_dir} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "pose .*acceleration .*colour ")
    message(FATAL_ERROR "qzsim-run ./app (the README's program) failed (${rc}):\n${out}\n${err}")
  endif()
endif()

# qzsim-run itself: its help, and a missing program.
run("qzsim-run --help" ${qzsim_run} --help)
if(NOT run_output MATCHES "^usage: qzsim-run PROGRAM")
  message(FATAL_ERROR "qzsim-run --help printed:\n${run_output}")
endif()
execute_process(COMMAND ${qzsim_run} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "^usage: ")
  message(FATAL_ERROR "qzsim-run without a program answered ${rc}: ${err}")
endif()

# The installed qzmon finds the prefix's library by itself, and the simulator
# through qzsim-run only. (Sanitizer builds: its runtime is linked in.)
if(QZMON)
  run("qzsim-run qzmon list" ${qzsim_run} ${prefix}/bin/qzmon list)
  if(NOT run_output MATCHES "QZSIM0001")
    message(FATAL_ERROR "qzsim-run qzmon list printed:\n${run_output}")
  endif()
  execute_process(COMMAND ${prefix}/bin/qzmon list RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "libqzsdk")
    message(FATAL_ERROR "installed qzmon ran without an SDK on its path (${rc}): ${err}")
  endif()
endif()

# The installed Python package finds the library of its own prefix. (Skipped
# in sanitizer builds: the interpreter would need the runtime preloaded.)
if(PYTHON AND PYTHONDIR AND NOT SAN_FLAGS)
  unset(ENV{QZLIB_LIBRARY})
  unset(ENV{PYTHONPATH})
  set(ENV{PYTHONDONTWRITEBYTECODE} 1)
  # qzsim-run puts the prefix's package on the path too.
  run("qzsim-run python -c import qzlib" ${qzsim_run} ${PYTHON} -c
      "import os, qzlib\nprint(os.path.realpath(qzlib.library_path))\nprint(qzlib.devices())")
  file(REAL_PATH ${lib}/libqzlib.so.${VERSION} installed_library)
  if(NOT run_output MATCHES "^${installed_library}\n.*'QZSIM0001'")
    message(FATAL_ERROR "the installed Python package did not use ${installed_library}:\n${run_output}")
  endif()

  # Installed into the prefix of a virtual environment, it imports with no
  # step at all: the install directory is the one that interpreter searches.
  set(ENV{LD_LIBRARY_PATH} ${sim_lib})
  set(venv ${WORK_DIR}/venv)
  execute_process(COMMAND ${PYTHON} -m venv --without-pip ${venv} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR IS_ABSOLUTE "${PYTHONDIR}")
    message(STATUS "skipped the virtual-environment import: ${PYTHON} -m venv failed or the Python directory is absolute ${err}")
  else()
    run("cmake --install into a venv" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${venv} ${config_args})
    run("venv python -c import qzlib" ${venv}/bin/python -c
        "import os, qzlib\nprint(os.path.realpath(qzlib.library_path))\nprint(qzlib.devices())")
    file(REAL_PATH ${venv}/${LIBDIR}/libqzlib.so.${VERSION} venv_library)
    if(NOT run_output MATCHES "^${venv_library}\n.*'QZSIM0001'")
      message(FATAL_ERROR "the package installed into a venv did not import by itself:\n${run_output}")
    endif()
  endif()
endif()
# The installed C# binding: the example compiled against the installed
# Qzlib.dll and run through qzsim-run, with the commands of csharp/README.md.
# (Not under sanitizers: Mono would need their runtime preloaded.)
unset(ENV{LD_LIBRARY_PATH})
if(CSHARP AND NOT SAN_FLAGS)
  find_program(MCS mcs)
  find_program(MONO mono)
  set(cs_dir ${WORK_DIR}/csharp)
  file(MAKE_DIRECTORY ${cs_dir})
  expect_installed(${LIBDIR}/qzlib/csharp/Qzlib.dll share/qzlib/csharp/ReadDevice.cs share/qzlib/csharp/Qzlib/QzDevice.cs
                   share/qzlib/csharp/Qzlib/Generated/Tables.g.cs)
  run("mcs ReadDevice.cs" ${MCS} -r:${prefix}/${LIBDIR}/qzlib/csharp/Qzlib.dll -out:${cs_dir}/ReadDevice.exe
      ${prefix}/share/qzlib/csharp/ReadDevice.cs)
  execute_process(COMMAND ${qzsim_run} ${MONO} ReadDevice.exe WORKING_DIRECTORY ${cs_dir} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE run_output ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT run_output MATCHES "colour +[0-9]+x[0-9]+")
    message(FATAL_ERROR "qzsim-run mono ReadDevice.exe failed (${rc}):\n${run_output}\n${err}")
  endif()
endif()
message(STATUS "installed package consumed through the CMake package, pkg-config, Python and C#")
