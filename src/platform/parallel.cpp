/*
 * Spreads independent calls over threads that each draw the next index from one shared counter, so
 * uneven items balance themselves.
 */
#include "platform/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velmora::platform {

unsigned available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // A process bound to 2 of 16 processors gets 2 here, where hardware_concurrency may count all
    // 16; that may also return 0, hence the lower bound of 1 below.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body, unsigned max_threads) {
    if (count == 0) return;
    const unsigned limit = max_threads != 0 ? max_threads : available_cores();
    const std::size_t threads = std::min<std::size_t>(count, limit);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            body(i);
        }
    };
    // Declared after next and worker, so it is destroyed first: the jthreads join there, while
    // what they refer to still exists.
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
}

}  // namespace velmora::platform
