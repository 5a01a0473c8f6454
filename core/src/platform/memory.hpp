// Memory that the process is about to fill.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::platform {

// Backs [data, data + bytes) with memory now, so that filling it later does not stop
// for page faults: the system is asked to fill the pages in one call where it can,
// and each page is then written once from this process. The contents do not change.
// Whole 2 MiB stretches of the range are asked for as large pages where the system
// offers them.
void prefault(void* data, std::size_t bytes);

// Bytes of physical memory; 0 when unknown.
std::uint64_t physical_memory();

}  // namespace kestrix::platform
