#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>

#include "platform/scheduler.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace velmora::platform {

void advise_large_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
    if (begin >= end) return;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) != 0) return;
    // Each large page made present by one thread. Threads that first write neighbouring rows of
    // one large page at the same time each clear a page of their own for it, and all but one of
    // those are thrown away: many times the clearing, all on the threads that do the work.
    const std::size_t pages = (end - begin) / huge;
    (void)parallel_for(pages, [&](std::size_t i, unsigned) {
        auto* page = reinterpret_cast<char*>(begin + i * huge);
#if defined(MADV_POPULATE_WRITE)
        if (::madvise(page, huge, MADV_POPULATE_WRITE) == 0) return;
#endif
        for (std::size_t at = 0; at < huge; at += 4096) *reinterpret_cast<volatile char*>(page + at) = 0;
    });
#else
    (void)data;
    (void)bytes;
#endif
}

void release_free_memory() {
    // Under AddressSanitizer glibc's allocator is not the one in use; its trim would walk arenas
    // that two first callers at once may find half set up.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
}

}  // namespace velmora::platform
