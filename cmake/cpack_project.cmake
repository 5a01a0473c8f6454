# Read by cpack before it packs: the packages' file times and dates from the sources' instant.
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
kestrix_source_date_epoch(${CPACK_KESTRIX_SOURCE_DIR} epoch)
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
