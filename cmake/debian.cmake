# The Debian packages' names, and the files they carry beside what is installed: the
# copyright, the changelog, and the C library's symbols, shlibs and ldconfig trigger.
set(KESTRIX_PACKAGE_CONTACT "Kestrix maintainers <maintainers@kestrix.invalid>"
  CACHE STRING "Maintainer of the Debian packages")
set(KESTRIX_DEB_PROGRAMS kestrix)
set(KESTRIX_DEB_LIBRARY libkestrix-ffi${KESTRIX_FFI_SOVERSION})
set(KESTRIX_DEB_DEVELOPMENT libkestrix-ffi-dev)
set(KESTRIX_DEB_PYTHON python3-kestrix)
set(KESTRIX_DEBIAN_DIR ${PROJECT_BINARY_DIR}/debian)

# The licence in the machine-readable format: its text indented, blank lines as " .".
function(kestrix_license_text file out)
  file(READ ${file} text)
  string(REGEX REPLACE "^.*(Permission is hereby granted)" "\\1" text "${text}")
  string(STRIP "${text}" text)
  string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()
function(kestrix_copyright_line file out)
  file(STRINGS ${file} line REGEX "^Copyright \\([cC]\\) " LIMIT_COUNT 1)
  string(REGEX REPLACE "^Copyright \\([cC]\\) " "" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()
kestrix_license_text(${PROJECT_SOURCE_DIR}/LICENSE KESTRIX_LICENSE_TEXT)
kestrix_copyright_line(${PROJECT_SOURCE_DIR}/LICENSE KESTRIX_COPYRIGHT_LINE)
set(KESTRIX_UPLOT_PARAGRAPH "")
if(TARGET kestrix-view)
  kestrix_copyright_line(${PROJECT_SOURCE_DIR}/view/web/node_modules/uplot/LICENSE uplot)
  set(KESTRIX_UPLOT_PARAGRAPH "Files: view/web/node_modules/uplot/*
Copyright: ${uplot}
License: Expat
Comment: The chart library of kestrix-view's page, from the npm registry at the version
 view/web/package-lock.json pins, built into the kestrix-view program.

")
endif()
set(KESTRIX_COPYRIGHT ${KESTRIX_DEBIAN_DIR}/copyright)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${KESTRIX_COPYRIGHT} @ONLY)

set(KESTRIX_CHANGELOG_GZ ${KESTRIX_DEBIAN_DIR}/changelog.gz)
add_custom_target(kestrix_changelog ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT=${KESTRIX_CHANGELOG_GZ}
    -DPROJECT_VERSION=${PROJECT_VERSION} -DKESTRIX_FFI_SOVERSION=${KESTRIX_FFI_SOVERSION}
    "-DKESTRIX_PACKAGE_CONTACT=${KESTRIX_PACKAGE_CONTACT}" -P ${CMAKE_CURRENT_LIST_DIR}/debian/changelog.cmake
  BYPRODUCTS ${KESTRIX_CHANGELOG_GZ}
  COMMENT "Dating the changelog with the last commit" VERBATIM)

# The C library's control files: symbols from the built library, shlibs with the same
# lower bound for tools that read only shlibs, and the trigger that runs ldconfig once
# after every package of a run is unpacked, in place of maintainer scripts.
set(KESTRIX_DEB_SYMBOLS ${KESTRIX_DEBIAN_DIR}/symbols)
add_custom_command(OUTPUT ${KESTRIX_DEB_SYMBOLS}
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:kestrix_ffi> -DSONAME=$<TARGET_SONAME_FILE_NAME:kestrix_ffi>
    -DPACKAGE=${KESTRIX_DEB_LIBRARY} -DDEV_PACKAGE=${KESTRIX_DEB_DEVELOPMENT} -DMINVER=${KESTRIX_FFI_VERSION} -DOUT=${KESTRIX_DEB_SYMBOLS}
    -P ${CMAKE_CURRENT_LIST_DIR}/debian/symbols.cmake
  DEPENDS kestrix_ffi ${CMAKE_CURRENT_LIST_DIR}/debian/symbols.cmake
  COMMENT "Listing the C library's symbols for its Debian package" VERBATIM)
set(KESTRIX_DEB_SHLIBS ${KESTRIX_DEBIAN_DIR}/shlibs)
file(CONFIGURE OUTPUT ${KESTRIX_DEB_SHLIBS} @ONLY
  CONTENT "libkestrix_ffi ${KESTRIX_FFI_SOVERSION} ${KESTRIX_DEB_LIBRARY} (>= ${KESTRIX_FFI_VERSION})\n")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${KESTRIX_DEBIAN_DIR}/triggers COPYONLY)
add_custom_target(kestrix_package_files ALL DEPENDS ${KESTRIX_DEB_SYMBOLS} kestrix_changelog)
