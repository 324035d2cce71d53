# Install rules: libqzlib.so with its SONAME links, the public headers, the
# CMake package (find_package(qzlib) -> qzlib::qzlib) and qzlib.pc. The
# simulated SDK is the optional component `sim`, so a machine without the
# device can still build and run against the installed tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QZLIB_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qzlib)

# Installed, libqzlib.so finds a libqzsdk.so installed next to it without
# LD_LIBRARY_PATH; a vendor SDK elsewhere is still found through the loader path.
set_target_properties(qzlib PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS qzlib EXPORT qzlibTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT qzlib
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES
    ${PROJECT_SOURCE_DIR}/include/qzlib.h
    ${PROJECT_SOURCE_DIR}/include/qz_device.h
    ${PROJECT_SOURCE_DIR}/include/qz_streams.h
    ${PROJECT_BINARY_DIR}/include/qzlib_export.h
    ${PROJECT_SOURCE_DIR}/sdk/include/qz_sdk.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT qzlib)

if(QZLIB_HAVE_SIM)
  # qzlib links PUBLIC to qzsdk: the package ships it as qzlib::qzsdk from its
  # own export set, installed (with the control header) only with `sim`.
  install(TARGETS qzsdk EXPORT qzlibSimTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sim
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/sdk/sim/qzsim.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sim)
  install(EXPORT qzlibSimTargets NAMESPACE qzlib:: FILE qzlibSimTargets.cmake
    DESTINATION ${QZLIB_INSTALL_CMAKEDIR} COMPONENT sim)
  set(QZLIB_PC_SDK_LIBS "-lqzsdk")
  set(QZLIB_CONFIG_SDK_DIR "")
else()
  # Built against a vendor SDK: the package imports it from the same place
  # (overridable with QZLIB_SDK_DIR when the consumer configures).
  set(QZLIB_PC_SDK_LIBS "-L${QZLIB_SDK_DIR}/lib -lqzsdk")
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

# The Python package (staged by python/CMakeLists.txt with its generated
# tables); it finds libqzlib.so in the lib directory it is installed under.
if(QZLIB_PYTHON_PACKAGE_DIR)
  set(QZLIB_INSTALL_PYTHONDIR ${CMAKE_INSTALL_LIBDIR}/python3/site-packages)
  install(DIRECTORY ${QZLIB_PYTHON_PACKAGE_DIR} DESTINATION ${QZLIB_INSTALL_PYTHONDIR} COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()

# ---- tests of the package ------------------------------------------------------
if(BUILD_TESTING AND QZLIB_BUILD_TESTS)
  include(${PROJECT_SOURCE_DIR}/tests/install/tests.cmake)
endif()
