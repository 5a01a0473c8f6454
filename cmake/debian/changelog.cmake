# Script run at every build: the changelog dated with the instant of the sources (the last
# commit), compressed as Debian ships it, both rewritten only when they change.
# -D SOURCE_DIR, OUT (the .gz to write), PROJECT_VERSION, KESTRIX_FFI_SOVERSION, KESTRIX_PACKAGE_CONTACT
include(${CMAKE_CURRENT_LIST_DIR}/../source_date.cmake)
kestrix_source_date_epoch(${SOURCE_DIR} epoch)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
string(TIMESTAMP KESTRIX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(text ${OUT} NAME_WLE)
get_filename_component(dir ${OUT} DIRECTORY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${dir}/${text} @ONLY)
if(NOT EXISTS ${OUT} OR ${dir}/${text} IS_NEWER_THAN ${OUT})
  execute_process(COMMAND gzip -9nkf ${dir}/${text} COMMAND_ERROR_IS_FATAL ANY)
endif()
