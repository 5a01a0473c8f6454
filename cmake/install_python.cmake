# Run by `cmake --install` (make install), not at configure time, since the prefix is known
# only then: puts the Python package where the interpreter KESTRIX_PYTHON imports from under
# that prefix, with the installed C library's path recorded in its version module.
#   /usr          lib/python3/dist-packages       (Debian's folder for packages)
#   /usr/local    lib/python3.X/dist-packages     (Debian's python3 reads it)
#   $HOME/.local  lib/python3.X/site-packages     (the user's site folder)
#   elsewhere     lib/python3.X/site-packages     (said to need PYTHONPATH)
# Set by the install rule (cmake/install.cmake): KESTRIX_PYTHON, KESTRIX_PY_MODULES (the staged
# modules but the version module), KESTRIX_PY_VERSION_TEMPLATE, KESTRIX_PY_WORK (a folder of the
# build tree), PROJECT_VERSION, KESTRIX_LIBDIR, KESTRIX_LIBRARY_NAME (the library's soname).

if(NOT EXISTS "${KESTRIX_PYTHON}")
  message(STATUS "kestrix: the Python package is not installed: ${KESTRIX_PYTHON} is not here "
    "(configure with -DKESTRIX_PYTHON=... to name another)")
  return()
endif()

set(kestrix_py_place [=[
import os, site, sys, sysconfig
prefix = os.path.abspath(sys.argv[1])
def under_prefix(folder):
    relative = os.path.relpath(folder, prefix)
    return relative if relative.split(os.sep)[0] == "lib" else None
searched = site.getsitepackages() + ([site.getusersitepackages()] if site.ENABLE_USER_SITE else [])
found = [r for r in map(under_prefix, searched) if r]
if found:
    print(found[0] + ";searched", end="")
else:
    plain = sysconfig.get_path("purelib", "posix_prefix", {"base": prefix, "platbase": prefix})
    print(os.path.relpath(plain, prefix) + ";not searched", end="")
]=])
execute_process(COMMAND "${KESTRIX_PYTHON}" -c "${kestrix_py_place}" "${CMAKE_INSTALL_PREFIX}"
  OUTPUT_VARIABLE kestrix_py_answer RESULT_VARIABLE kestrix_py_failed ERROR_VARIABLE kestrix_py_error)
if(kestrix_py_failed)
  message(FATAL_ERROR "kestrix: ${KESTRIX_PYTHON} could not say where its packages go: ${kestrix_py_error}")
endif()
list(GET kestrix_py_answer 0 kestrix_py_dir)
list(GET kestrix_py_answer 1 kestrix_py_searched)
set(kestrix_py_dir "${CMAKE_INSTALL_PREFIX}/${kestrix_py_dir}")

# The version module, with the library where this install puts it (without DESTDIR, which is
# only where the files are staged).
cmake_path(ABSOLUTE_PATH KESTRIX_LIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE kestrix_libdir)
set(KESTRIX_PY_LIBRARY "${kestrix_libdir}/${KESTRIX_LIBRARY_NAME}")
configure_file("${KESTRIX_PY_VERSION_TEMPLATE}" "${KESTRIX_PY_WORK}/_version.py" @ONLY)

file(INSTALL ${KESTRIX_PY_MODULES} "${KESTRIX_PY_WORK}/_version.py" DESTINATION "${kestrix_py_dir}/kestrix")
if(kestrix_py_searched STREQUAL "searched")
  message(STATUS "kestrix: ${KESTRIX_PYTHON} imports kestrix from ${kestrix_py_dir}")
else()
  message(STATUS "kestrix: ${kestrix_py_dir} is not among the folders ${KESTRIX_PYTHON} imports from: "
    "set PYTHONPATH=${kestrix_py_dir}")
endif()
