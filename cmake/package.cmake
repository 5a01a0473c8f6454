# `make package`: the four Debian packages of the components of cmake/install.cmake, under
# /usr, each with the debug information of its programs and libraries in a detached -dbgsym
# package (.ddeb). dpkg-shlibdeps computes the dependencies on shared libraries; the C
# library's own control files come from cmake/debian.cmake. The dates and file times are
# the last commit's (cmake/source_date.cmake, read when cpack runs), so the same commit
# packs to the same bytes.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_CONTACT ${KESTRIX_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL programs library development python)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE kestrix)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_KESTRIX_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake)
set(CPACK_KESTRIX_LIBRARY_PACKAGE ${KESTRIX_DEB_LIBRARY})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/repack.cmake)

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME ${KESTRIX_DEB_PROGRAMS})
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION electronics)
# kestrix-record's lz4 compression is an HDF5 filter plugin; h5clear opens a file whose
# recorder was killed.
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SUGGESTS "hdf5-filter-plugin-blosc-serial, hdf5-tools")
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "tools and simulated card for the Q7B240R acquisition card
Programs for the Q7B240R data-acquisition card (12 analogue inputs, 14-bit
ADCs at 100 MHz), which they reach over its optical link (UDP registers and
point stream) and its USB serial port (AT commands).

 * kestrix: the command-line tool (messages in Chinese): card information and
   settings, statistics, raw waveforms, acquisitions at a fixed rate or on CONV
   edges into CSV files, and an end-to-end check of the whole chain.
 * kestrix-sim: the simulated card on loopback, so that every command and any
   program written against the C library runs without hardware.
 * kestrix-view: a live view of the twelve inputs in the browser.
 * kestrix-record: long recordings of every input to HDF5 files.

With their manual pages (English; Chinese under zh_CN) and the bash completion
of kestrix.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${KESTRIX_DEB_LIBRARY})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${KESTRIX_DEB_SYMBOLS} ${KESTRIX_DEB_SHLIBS}
  ${KESTRIX_DEBIAN_DIR}/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "C library for the Q7B240R acquisition card
The shared library libkestrix_ffi gives programs in C, or in any language that
calls C, everything the kestrix tool does with the Q7B240R data-acquisition
card (12 analogue inputs, 14-bit ADCs at 100 MHz) over its optical link and
its USB serial port: the card's information and settings, acquisitions into
captures with every point, triggered runs, CSV files.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${KESTRIX_DEB_DEVELOPMENT})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${KESTRIX_DEB_LIBRARY} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "C library for the Q7B240R acquisition card (development files)
The header kestrix.h (C99 and C++), the development link, a CMake package
(find_package(kestrix), target kestrix::kestrix_ffi) and a pkg-config file
(kestrix_ffi) of the shared library libkestrix_ffi, which drives the Q7B240R
data-acquisition card.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KESTRIX_DEB_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_DEBUGINFO_PACKAGE OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3:any (>= 3.11), python3-numpy, ${KESTRIX_DEB_LIBRARY} (>= ${KESTRIX_FFI_VERSION})")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-matplotlib, python3-pandas, python3-xarray, python3-h5py, python3-dask")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python 3 package for the Q7B240R acquisition card
The Python package kestrix drives the Q7B240R data-acquisition card through
the C library libkestrix_ffi (ctypes). Captures come as numpy arrays; plots
with matplotlib, tables with pandas or xarray when they are installed.")
include(CPack)
