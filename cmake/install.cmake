# What `cmake --install` puts in place: the programs, the C library with its header,
# a find_package(kestrix) configuration (target kestrix::kestrix_ffi), a pkg-config file,
# the manual pages, the bash completion and the licence. The C++ core is a static library
# internal to the deliverables and is not installed.
include(CMakePackageConfigHelpers)

# What is installed is built by the target `installable` alone (make install, make package):
# installing or packaging does not wait for the tests and benchmarks to build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(installable)
add_dependencies(installable kestrix kestrix_ffi kestrix_man)

install(TARGETS kestrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kestrix-sim)
  install(TARGETS kestrix-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(installable kestrix-sim)
endif()
# view/CMakeLists.txt installs it.
if(TARGET kestrix-view)
  add_dependencies(installable kestrix-view)
endif()

install(TARGETS kestrix_ffi EXPORT kestrixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/capi/include/kestrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(KESTRIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrix)
install(EXPORT kestrixTargets NAMESPACE kestrix:: DESTINATION ${KESTRIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kestrixConfig.cmake INSTALL_DESTINATION ${KESTRIX_CMAKE_DIR})
# The package is the C library's, so it carries the library's version, as pkg-config does.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kestrixConfigVersion.cmake
  VERSION ${KESTRIX_FFI_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kestrixConfig.cmake ${PROJECT_BINARY_DIR}/kestrixConfigVersion.cmake
  DESTINATION ${KESTRIX_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so the tree can be moved.
file(RELATIVE_PATH KESTRIX_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" KESTRIX_PC_TO_PREFIX "${KESTRIX_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrix_ffi.pc.in ${PROJECT_BINARY_DIR}/kestrix_ffi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrix_ffi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# For people: the manual pages, the bash completion of kestrix where bash-completion
# looks for it under the prefix, and the licence where Debian keeps it.
install(FILES ${KESTRIX_MAN_PAGES_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/doc/completion/kestrix.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kestrix)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
