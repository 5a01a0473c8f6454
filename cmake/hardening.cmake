# The hardening flags Debian builds its packages with, as dpkg-buildflags gives them with
# every feature on (stack protector, FORTIFY, format checks, read-only relocations bound at
# start): the programs parse datagrams from the network. The optimisation and debug flags
# are left to the build type. Sanitizer and fuzz builds bring their own instrumentation.
find_program(KESTRIX_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT KESTRIX_DPKG_BUILDFLAGS)
  message(WARNING "dpkg-buildflags (dpkg-dev) not found: building without Debian's hardening flags")
  return()
endif()

function(kestrix_buildflags name out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${KESTRIX_DPKG_BUILDFLAGS} --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^(-g|-O[0-9s]?)$")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

kestrix_buildflags(CPPFLAGS KESTRIX_HARDENING_CPPFLAGS)
kestrix_buildflags(CFLAGS KESTRIX_HARDENING_CFLAGS)
kestrix_buildflags(CXXFLAGS KESTRIX_HARDENING_CXXFLAGS)
kestrix_buildflags(LDFLAGS KESTRIX_HARDENING_LDFLAGS)
add_compile_options(${KESTRIX_HARDENING_CPPFLAGS}
  "$<$<COMPILE_LANGUAGE:C>:${KESTRIX_HARDENING_CFLAGS}>"
  "$<$<COMPILE_LANGUAGE:CXX>:${KESTRIX_HARDENING_CXXFLAGS}>")
# The build tree's paths leave the debug information too, as the source tree's do
# (dpkg-buildflags maps the latter): the same commit built anywhere gives the same files.
add_compile_options(-ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
add_link_options(${KESTRIX_HARDENING_LDFLAGS})
