#pragma once
// What the test process holds in memory, where the system tells: none elsewhere, and tests that
// need the figure are skipped there.
#include <cstddef>
#include <cstdint>
#include <optional>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_TEST_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_TEST_SANITIZER_ALLOCATOR 1
#endif

#if defined(VELMORA_TEST_SANITIZER_ALLOCATOR)
// The sanitizers' allocators count for themselves (their header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif
#if defined(__linux__)
#include <malloc.h>
#include <sys/resource.h>
#endif

namespace velmora::test {

// The most memory the process has had in use so far (its peak resident size).
inline std::optional<std::uint64_t> peak_memory_bytes() {
#if defined(__linux__)
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) return std::uint64_t(usage.ru_maxrss) * 1024;
#endif
    return std::nullopt;
}

// Bytes handed out by the allocator and not yet given back, on every thread.
inline std::optional<std::uint64_t> allocated_bytes() {
#if defined(VELMORA_TEST_SANITIZER_ALLOCATOR)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return std::uint64_t(info.uordblks) + info.hblkhd;
#else
    return std::nullopt;
#endif
}

}  // namespace velmora::test
