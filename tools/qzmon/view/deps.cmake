# Whether the viewer can be built here: QZVIEW_DEPS_FOUND, with the imported
# targets PkgConfig::QZVIEW_HTTPLIB and PkgConfig::QZVIEW_TURBOJPEG.
find_package(PkgConfig QUIET)
set(QZVIEW_DEPS_FOUND OFF)
if(PkgConfig_FOUND)
  pkg_check_modules(QZVIEW_HTTPLIB QUIET IMPORTED_TARGET GLOBAL cpp-httplib)
  pkg_check_modules(QZVIEW_TURBOJPEG QUIET IMPORTED_TARGET GLOBAL libturbojpeg)
  if(QZVIEW_HTTPLIB_FOUND AND QZVIEW_TURBOJPEG_FOUND)
    set(QZVIEW_DEPS_FOUND ON)
  endif()
endif()
