# Run by cpack after it packs (CPACK_POST_BUILD_SCRIPTS): two things CPack cannot be asked
# to do differently, done by unpacking a package and packing it again with dpkg-deb (the
# same dates: SOURCE_DATE_EPOCH, which cpack_project.cmake set).
# - CPack gives every package with a shared library under /usr/lib maintainer scripts that
#   call ldconfig; Debian runs ldconfig through the library package's trigger instead, so
#   the library package loses those two scripts.
# - Its debug-symbol packages (.ddeb) list the files of its staging folder in their md5sums
#   and carry neither copyright nor changelog: they get the right sums, and as Debian's own
#   debug packages do, their documentation folder is a link to their package's.
function(kestrix_repack deb edit)
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  cmake_language(CALL ${edit} ${tree})
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endfunction()

function(kestrix_drop_ldconfig_scripts tree)
  foreach(script postinst postrm)
    file(READ ${tree}/DEBIAN/${script} text)
    string(REGEX REPLACE "[ \t\n]+" " " text "${text}")
    if(NOT text MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi $")
      message(FATAL_ERROR "the ${script} that CPack wrote does more than call ldconfig: ${text}")
    endif()
    file(REMOVE ${tree}/DEBIAN/${script})
  endforeach()
endfunction()

function(kestrix_fix_debug_package tree)
  file(STRINGS ${tree}/DEBIAN/control package REGEX "^Package: ")
  string(REGEX REPLACE "^Package: " "" package "${package}")
  # As Debian's own debug packages: the papers are those of the package it depends on.
  string(REGEX REPLACE "-dbgsym$" "" base ${package})
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${base} ${tree}/usr/share/doc/${package} SYMBOLIC)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/lib/debug/*)
  list(SORT files)
  set(sums "")
  foreach(file ${files})
    file(MD5 ${tree}/${file} md5)
    string(APPEND sums "${md5}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
endfunction()

foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME)
  if(name MATCHES "^${CPACK_KESTRIX_LIBRARY_PACKAGE}_.*\\.deb$")
    kestrix_repack(${deb} kestrix_drop_ldconfig_scripts)
  elseif(name MATCHES "-dbgsym_.*\\.ddeb$")
    kestrix_repack(${deb} kestrix_fix_debug_package)
  endif()
endforeach()
