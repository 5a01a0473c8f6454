// Memory that the process is about to fill.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::platform {

// Backs [data, data + bytes) with memory now, as a write to each of its pages would,
// so that filling it later does not stop for page faults. Best effort: where the
// system cannot, the pages come on first use as usual. The contents do not change.
// Whole 2 MiB stretches of the range are asked for as large pages where the system
// offers them.
void prefault(void* data, std::size_t bytes);

// Bytes of physical memory; 0 when unknown.
std::uint64_t physical_memory();

}  // namespace kestrix::platform
