# Install rules. The default install (no --component) is what a program
# needs: libqzlib.so with its SONAME links, the public headers, qzmon, the
# CMake package (find_package(qzlib) -> qzlib::qzlib), qzlib.pc and the Python
# package. The simulated SDK is the component `sim`, installed only when asked
# for (`--component sim`), and then into its own directories
# (lib/qzlib-sim/, include/qzlib-sim/): its libqzsdk.so and qz_sdk.h carry the
# names of the vendor's, and must never shadow a vendor SDK in the same prefix.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZLIB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qzlib)
set(QZLIB_INSTALL_SIM_LIBDIR ${CMAKE_INSTALL_LIBDIR}/qzlib-sim)
set(QZLIB_INSTALL_SIM_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qzlib-sim)

# Installed, libqzlib.so finds a vendor libqzsdk.so installed next to it
# without LD_LIBRARY_PATH, or one on the loader path. The simulator is never
# found by itself: LD_LIBRARY_PATH=<prefix>/lib/qzlib-sim selects it.
set_target_properties(qzlib PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS qzlib EXPORT qzlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qzlib
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/include/qzlib.h
    ${PROJECT_SOURCE_DIR}/include/qzlib.hpp
    ${PROJECT_SOURCE_DIR}/include/qz_device.h
    ${PROJECT_SOURCE_DIR}/include/qz_stream_types.h
    ${PROJECT_SOURCE_DIR}/include/qz_streams.h
    ${PROJECT_BINARY_DIR}/include/qzlib_export.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT qzlib)
if(TARGET qzmon)
  # Finds the prefix's libqzlib.so (and a vendor SDK beside it) by itself.
  file(RELATIVE_PATH _qzmon_to_lib "/QZPREFIX/${CMAKE_INSTALL_BINDIR}" "/QZPREFIX/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(qzmon PROPERTIES INSTALL_RPATH "$ORIGIN/${_qzmon_to_lib}")
  install(TARGETS qzmon RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qzlib)
endif()

set(QZLIB_PC_SIM_LIBDIR "\${prefix}/${QZLIB_INSTALL_SIM_LIBDIR}")
if(QZLIB_HAVE_SIM)
  # qzlib links PUBLIC to qzsdk: the package ships it as qzlib::qzsdk from its
  # own export set, installed with the SDK view and the control header only
  # with `sim`.
  install(TARGETS qzsdk EXPORT qzlibSimTargets
    LIBRARY DESTINATION ${QZLIB_INSTALL_SIM_LIBDIR} COMPONENT sim EXCLUDE_FROM_ALL
    INCLUDES DESTINATION ${QZLIB_INSTALL_SIM_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/include/qz_sdk.h ${PROJECT_SOURCE_DIR}/sdk/sim/qzsim.h
    DESTINATION ${QZLIB_INSTALL_SIM_INCLUDEDIR} COMPONENT sim EXCLUDE_FROM_ALL)
  install(EXPORT qzlibSimTargets NAMESPACE qzlib:: FILE qzlibSimTargets.cmake
    DESTINATION ${QZLIB_INSTALL_CMAKEDIR} COMPONENT sim EXCLUDE_FROM_ALL)
  # bin/qzsim-run: the one way to run any installed program against the
  # simulator (the Python and C# directories are filled in below).
  set(QZLIB_INSTALL_QZSIM_RUN ON)
  # The SDK is not named in qzlib.pc: it is the simulator's (qzlib-sim.pc) or
  # the vendor's, whichever the program is linked with.
  set(QZLIB_PC_SDK_LIBS "")
  set(QZLIB_PC_SDK_CFLAGS "")
  set(QZLIB_CONFIG_SDK_DIR "")
else()
  # Built against a vendor SDK: the package imports it from the same place
  # (overridable with QZLIB_SDK_DIR when the consumer configures).
  set(QZLIB_PC_SDK_LIBS "-L${QZLIB_SDK_DIR}/lib -lqzsdk")
  set(QZLIB_PC_SDK_CFLAGS "-I${QZLIB_SDK_DIR}/include")
  set(QZLIB_CONFIG_SDK_DIR "${QZLIB_SDK_DIR}")
  set_property(TARGET qzlib APPEND PROPERTY INSTALL_RPATH "${QZLIB_SDK_DIR}/lib")
endif()

install(EXPORT qzlibTargets NAMESPACE qzlib:: FILE qzlibTargets.cmake
  DESTINATION ${QZLIB_INSTALL_CMAKEDIR} COMPONENT qzlib)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qzlibConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/qzlibConfig.cmake
  INSTALL_DESTINATION ${QZLIB_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/qzlibConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qzlibConfig.cmake ${PROJECT_BINARY_DIR}/cmake/qzlibConfigVersion.cmake
  DESTINATION ${QZLIB_INSTALL_CMAKEDIR} COMPONENT qzlib)

# qzlib.pc locates the prefix from its own directory, so `cmake --install
# --prefix` anywhere yields a working file.
file(RELATIVE_PATH QZLIB_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QZLIB_PC_TO_PREFIX "${QZLIB_PC_TO_PREFIX}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QZLIB_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(QZLIB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzlib.pc.in ${PROJECT_BINARY_DIR}/cmake/qzlib.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/cmake/qzlib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT qzlib)
if(QZLIB_HAVE_SIM)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qzlib-sim.pc.in ${PROJECT_BINARY_DIR}/cmake/qzlib-sim.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/cmake/qzlib-sim.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT sim EXCLUDE_FROM_ALL)
endif()

# The Python package (staged by python/CMakeLists.txt with its generated
# tables), into the directory the interpreter searches for this prefix
# (lib/python3.X/site-packages, or dist-packages for Debian's python3), so
# that `import qzlib` needs nothing more when the prefix is the
# interpreter's, and PYTHONPATH=<prefix>/<that directory> otherwise. The
# package finds libqzlib.so through _location.py, the way from its own
# directory to the library's.
if(QZLIB_PYTHON_PACKAGE_DIR)
  if(NOT DEFINED CACHE{QZLIB_INSTALL_PYTHONDIR})
    set(_qzpy_dir "")
    if(QZPY_PYTHON)
      execute_process(COMMAND ${QZPY_PYTHON} -c [=[
import site, sys
base = "/QZPREFIX"
version = "python%d.%d" % sys.version_info[:2]
dirs = [d for d in site.getsitepackages([base]) if d.startswith(base + "/lib/")]
dirs.sort(key=lambda d: version not in d)
print(dirs[0][len(base) + 1:] if dirs else "")
]=] OUTPUT_VARIABLE _qzpy_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(NOT _qzpy_dir)
      set(_qzpy_dir ${CMAKE_INSTALL_LIBDIR}/python3/site-packages)
    endif()
    set(QZLIB_INSTALL_PYTHONDIR ${_qzpy_dir} CACHE STRING
        "Where the Python package qzlib is installed: relative to the prefix, or absolute")
  endif()
  if(IS_ABSOLUTE "${QZLIB_INSTALL_PYTHONDIR}")
    set(QZPY_LIBDIR_FROM_PACKAGE "${CMAKE_INSTALL_FULL_LIBDIR}")
  else()
    file(RELATIVE_PATH QZPY_LIBDIR_FROM_PACKAGE "/QZPREFIX/${QZLIB_INSTALL_PYTHONDIR}/qzlib"
         "/QZPREFIX/${CMAKE_INSTALL_LIBDIR}")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/python-install/_location.py
    "\"\"\"Written by the install: where libqzlib.so is, from this package's directory.\"\"\"\nLIBDIR = \"${QZPY_LIBDIR_FROM_PACKAGE}\"\n")
  install(DIRECTORY ${QZLIB_PYTHON_PACKAGE_DIR} DESTINATION ${QZLIB_INSTALL_PYTHONDIR} COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  install(FILES ${PROJECT_BINARY_DIR}/python-install/_location.py
    DESTINATION ${QZLIB_INSTALL_PYTHONDIR}/qzlib COMPONENT python)
endif()

# The C# binding: Qzlib.dll where Mono's compiler built it, and its sources
# (with the generated tables) for Unity and dotnet projects.
set(QZLIB_INSTALL_CSHARPDIR ${CMAKE_INSTALL_LIBDIR}/qzlib/csharp)
set(QZLIB_INSTALL_CSHARP_SOURCEDIR ${CMAKE_INSTALL_DATADIR}/qzlib/csharp)
if(TARGET qzlib_csharp_dll)
  install(FILES ${QZCS_DLL} ${QZCS_DOC} DESTINATION ${QZLIB_INSTALL_CSHARPDIR} COMPONENT csharp)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/csharp/Qzlib DESTINATION ${QZLIB_INSTALL_CSHARP_SOURCEDIR} COMPONENT csharp
  FILES_MATCHING PATTERN "*.cs" PATTERN "*.csproj")
install(FILES ${PROJECT_SOURCE_DIR}/csharp/examples/ReadDevice.cs ${PROJECT_SOURCE_DIR}/csharp/README.md
  DESTINATION ${QZLIB_INSTALL_CSHARP_SOURCEDIR} COMPONENT csharp)

if(QZLIB_INSTALL_QZSIM_RUN)
  file(RELATIVE_PATH QZSIM_RUN_TO_PREFIX "/QZPREFIX/${CMAKE_INSTALL_BINDIR}" "/QZPREFIX")
  if(NOT QZSIM_RUN_TO_PREFIX)
    set(QZSIM_RUN_TO_PREFIX ".")
  endif()
  set(QZSIM_RUN_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(QZSIM_RUN_SIM_LIBDIR ${QZLIB_INSTALL_SIM_LIBDIR})
  set(QZSIM_RUN_PYTHONDIR "${QZLIB_INSTALL_PYTHONDIR}")
  set(QZSIM_RUN_CSHARPDIR ${QZLIB_INSTALL_CSHARPDIR})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/qzsim-run.in ${PROJECT_BINARY_DIR}/qzsim-run @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/qzsim-run DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sim EXCLUDE_FROM_ALL)
endif()

# qzmon's manual page, made from its help texts at build time.
if(TARGET qzmon_man)
  install(FILES ${QZMON_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT qzlib)
endif()

# ---- tests of the package ------------------------------------------------------
if(BUILD_TESTING AND QZLIB_BUILD_TESTS)
  include(${PROJECT_SOURCE_DIR}/tests/install/tests.cmake)
endif()
