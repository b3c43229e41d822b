#pragma once
// Fork-join over independent pieces of work, bounded by the processors this process may use.
#include <cstddef>
#include <functional>

namespace velmora::platform {

// Processors available to this process (its affinity mask where the OS has one); at least 1.
unsigned available_cores();

// Calls body(i) for every i in [0, count), on up to min(count, max_threads or available_cores())
// threads, the calling thread among them. Returns when all calls are done. body must not throw.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body, unsigned max_threads = 0);

}  // namespace velmora::platform
