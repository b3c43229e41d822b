#pragma once
// Hints to the operating system about how memory will be used.
#include <cstddef>

namespace velmora::platform {

// Asks for [data, data + bytes) to be backed by large pages where the system offers them, so that
// first touching a big fresh buffer costs far fewer page faults. Only a hint: does nothing where
// unsupported. Call it before the memory is first written, which it may overwrite: the pages are
// made present here, on all cores.
void advise_large_pages(void* data, std::size_t bytes);

// Gives memory the allocator holds freed back to the system (between the stages of a job, so
// that one stage's buffers do not add to the next one's). Does nothing where unsupported.
void release_free_memory();

}  // namespace velmora::platform
