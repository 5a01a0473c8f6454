# `make package`: one Debian binary package, kestrix_<version>_<arch>.deb, holding what
# `cmake --install` puts in place, under /usr. dpkg-shlibdeps computes the dependencies on
# the shared libraries that the programs and the C library link.
set(KESTRIX_PACKAGE_CONTACT "Kestrix maintainers <maintainers@kestrix.invalid>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrix)
set(CPACK_PACKAGE_CONTACT ${KESTRIX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host software for the Q7B240R data-acquisition card")
set(CPACK_PACKAGE_DESCRIPTION [=[
Tools and a C library for the Q7B240R card (12 analogue inputs, 14-bit ADCs at
100 MHz) over its optical link (UDP registers and point stream) and its USB
serial port (AT commands).

 * kestrix: the command-line tool (messages in Chinese): card information and
   settings, statistics, raw waveforms, acquisitions at a fixed rate or on CONV
   edges into CSV files, and an end-to-end check of the whole chain.
 * kestrix-sim: the simulated card on loopback, so that every command and any
   program written against the C library runs without hardware.
 * libkestrix_ffi: the C library, with its header kestrix.h, a CMake package
   (find_package(kestrix)) and a pkg-config file (kestrix_ffi).

With the manual pages kestrix(1) and kestrix-sim(1) and the bash completion of
kestrix.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
