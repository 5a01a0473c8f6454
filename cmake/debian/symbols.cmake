# Script run after the C library is linked: its symbols file for dpkg-shlibdeps, from the
# functions the library exports. Each has been there since the library's version MINVER (its
# interface has only grown), so programs built against it take that version or any later one.
# -D LIBRARY, SONAME, PACKAGE, DEV_PACKAGE, MINVER, OUT
execute_process(COMMAND nm -D --defined-only --format=posix ${LIBRARY}
  OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "(^|\n)kestrix_[A-Za-z0-9_]+ T" functions "${table}")
set(lines "${SONAME} ${PACKAGE} #MINVER#\n* Build-Depends-Package: ${DEV_PACKAGE}\n")
list(TRANSFORM functions REPLACE "^\n?(kestrix_[A-Za-z0-9_]+) T$" "\\1")
list(SORT functions)
foreach(name ${functions})
  string(APPEND lines " ${name}@Base ${MINVER}\n")
endforeach()
file(WRITE ${OUT}.new "${lines}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
