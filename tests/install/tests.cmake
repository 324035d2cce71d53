# Tests of what users link against: the exported symbols of libqzlib.so and
# the installed package consumed from outside the project. Included from
# cmake/install.cmake.
find_program(QZLIB_NM NAMES nm ${CMAKE_NM})
add_test(NAME qzlib_exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:qzlib> -DNM=${QZLIB_NM} -DCC=${CMAKE_C_COMPILER}
          -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include
          -DEXPORT_INCLUDE_DIR=${PROJECT_BINARY_DIR}/include -DENTRIES=${CMAKE_CURRENT_LIST_DIR}/entry_points.c
          -DEXPECTED_COUNT=147 -P ${CMAKE_CURRENT_LIST_DIR}/check_symbols.cmake)
set_tests_properties(qzlib_exported_symbols PROPERTIES LABELS unit TIMEOUT 60)

if(QZLIB_HAVE_SIM)
  set(_qz_san_flags "")
  if(QZLIB_SANITIZE)
    list(JOIN QZLIB_SANITIZE "," _qz_san)
    set(_qz_san_flags "-fsanitize=${_qz_san} -fno-omit-frame-pointer")
  endif()
  add_test(NAME qzlib_install_consume
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
            -DCONSUMER_DIR=${CMAKE_CURRENT_LIST_DIR}/consumer -DGENERATOR=${CMAKE_GENERATOR}
            -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER} -DCONFIG=$<CONFIG> -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DMANDIR=${CMAKE_INSTALL_MANDIR}
            -DVERSION=${PROJECT_VERSION} -DSOVERSION=${PROJECT_VERSION_MAJOR}
            "-DSAN_FLAGS=${_qz_san_flags}" -DQZMON=$<TARGET_EXISTS:qzmon> "-DPYTHON=${QZPY_PYTHON}" -DCSHARP=$<TARGET_EXISTS:qzlib_csharp_dll> -DREADME=${PROJECT_SOURCE_DIR}/README.md "-DPYTHONDIR=${QZLIB_INSTALL_PYTHONDIR}" -P ${CMAKE_CURRENT_LIST_DIR}/run_install_test.cmake)
  set_tests_properties(qzlib_install_consume PROPERTIES LABELS install TIMEOUT 300)
endif()
