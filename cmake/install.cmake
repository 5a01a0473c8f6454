# What `cmake --install` puts in place, in four components, one per Debian package
# (cmake/package.cmake):
#   programs     kestrix, kestrix-sim, kestrix-view, kestrix-record, their manual pages, the bash completion
#   library      the C library libkestrix_ffi.so.N
#   development  kestrix.h, the development link, the CMake package (target
#                kestrix::kestrix_ffi) and the pkg-config file
#   python       the Python package in lib/python3/dist-packages, Debian's folder for it
#                under /usr: the python3-kestrix package only
# and one more, python-site, for `cmake --install` alone: the Python package where python3
# imports from under the prefix given then (cmake/install_python.cmake).
# The C++ core is a static library internal to the deliverables and is not installed.
include(CMakePackageConfigHelpers)

# What is installed is built by the target `installable` alone (make install, make package):
# installing or packaging does not wait for the tests and benchmarks to build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(installable)
add_dependencies(installable kestrix kestrix_ffi kestrix_man kestrix_package_files kestrix_python)

install(TARGETS kestrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
if(TARGET kestrix-sim)
  install(TARGETS kestrix-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
  add_dependencies(installable kestrix-sim)
endif()
# view/CMakeLists.txt and record/CMakeLists.txt install them.
if(TARGET kestrix-view)
  add_dependencies(installable kestrix-view)
endif()
if(TARGET kestrix-record)
  add_dependencies(installable kestrix-record)
endif()

install(TARGETS kestrix_ffi EXPORT kestrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library)
install(FILES ${PROJECT_SOURCE_DIR}/capi/include/kestrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT development)

set(KESTRIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrix)
install(EXPORT kestrixTargets NAMESPACE kestrix:: DESTINATION ${KESTRIX_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrixConfig.cmake INSTALL_DESTINATION ${KESTRIX_CMAKE_DIR})
# The package is the C library's, so it carries the library's version, as pkg-config does.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrixConfigVersion.cmake
  VERSION ${KESTRIX_FFI_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrixConfig.cmake ${PROJECT_BINARY_DIR}/kestrixConfigVersion.cmake
  DESTINATION ${KESTRIX_CMAKE_DIR} COMPONENT development)

# The pkg-config file finds its prefix from its own place, so the tree can be moved.
file(RELATIVE_PATH KESTRIX_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" KESTRIX_PC_TO_PREFIX "${KESTRIX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrix_ffi.pc.in ${PROJECT_BINARY_DIR}/kestrix_ffi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrix_ffi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# For people: the manual pages (English, and Chinese where the program speaks it), the bash
# completion of kestrix where bash-completion looks for it under the prefix.
install(FILES ${KESTRIX_MAN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
install(FILES ${KESTRIX_MAN_PAGES_ZH_CN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/zh_CN/man1 COMPONENT programs)
install(FILES ${PROJECT_SOURCE_DIR}/doc/completion/kestrix.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrix COMPONENT programs)

# The Python package. The python3-kestrix package holds the modules and the version module the
# build wrote, and finds the library by the loader; it is for every architecture, so it records
# no multiarch path.
set(KESTRIX_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
  "Where the python3-kestrix package puts the Python package, under the prefix")
install(FILES ${KESTRIX_PY_MODULE_FILES} ${KESTRIX_PY_VERSION_FILE} DESTINATION ${KESTRIX_PYTHON_INSTALL_DIR}/kestrix
  COMPONENT python EXCLUDE_FROM_ALL)
# `cmake --install` puts it where KESTRIX_PYTHON imports from under the prefix given then, with
# the library's installed path recorded in it, so that neither PYTHONPATH (but under an unusual
# prefix) nor LD_LIBRARY_PATH is needed.
install(CODE "
  set(KESTRIX_PYTHON \"${KESTRIX_PYTHON}\")
  set(KESTRIX_PY_MODULES \"${KESTRIX_PY_MODULE_FILES}\")
  set(KESTRIX_PY_VERSION_TEMPLATE \"${PROJECT_SOURCE_DIR}/python/kestrix/_version.py.in\")
  set(KESTRIX_PY_WORK \"${PROJECT_BINARY_DIR}/python/installed\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(KESTRIX_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(KESTRIX_LIBRARY_NAME \"$<TARGET_SONAME_FILE_NAME:kestrix_ffi>\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/install_python.cmake\")
  " COMPONENT python-site)

# The copyright and the changelog: one copy under the project's name for `cmake --install`,
# and one per Debian package in its own folder, as Debian wants them.
set(KESTRIX_DOC_FILES ${KESTRIX_COPYRIGHT} ${KESTRIX_CHANGELOG_GZ})
install(FILES ${KESTRIX_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT programs)
foreach(component library development python)
  string(TOUPPER ${component} upper)
  install(FILES ${KESTRIX_DOC_FILES} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KESTRIX_DEB_${upper}}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
