#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace kestrix::platform {

void prefault(void* data, std::size_t bytes) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    if (page == 0 || bytes == 0) return;
#ifdef MADV_POPULATE_WRITE
    // The pages holding the range; populating leaves their contents as they are.
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
#ifdef MADV_HUGEPAGE
    // The whole 2 MiB stretches inside the range are asked for as large pages: room of
    // this size is filled as a few long runs of addresses, and large pages spare most
    // of their translations, which virtual machines make dear. The memory around the
    // range is left as it is.
    constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
    const auto large_begin = (reinterpret_cast<std::uintptr_t>(data) + kLargePage - 1) & ~(kLargePage - 1);
    const auto large_end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLargePage - 1);
    if (large_end > large_begin)
        (void)::madvise(reinterpret_cast<void*>(large_begin), large_end - large_begin, MADV_HUGEPAGE);
#endif
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
    // The system fills the pages through its own mapping of them. Under some
    // virtualisation the process's own first write to each page still stops (for
    // several microseconds a page), so each page is written once here, from this
    // address space: only bytes of the range, each rewritten with its own value.
    auto* const first = static_cast<volatile std::uint8_t*>(data);
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    *first = *first;
    for (std::uintptr_t at = (base + page) & ~(page - 1); at < base + bytes; at += page) {
        auto* const p = first + (at - base);
        *p = *p;
    }
}

std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

}  // namespace kestrix::platform
