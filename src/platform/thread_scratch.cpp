#include "platform/thread_scratch.h"

#include <cstdlib>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace velmora::platform::detail {
namespace {

// Far more than the kinds of scratch the program has.
constexpr unsigned kMaxObjects = 16;

struct Entry {
    void* object;
    void (*destroy)(void*);
};

// Plain data: zero in every new thread, nothing noted for it.
thread_local Entry entries[kMaxObjects];
thread_local unsigned entry_count = 0;
thread_local bool prepared = false;

void destroy_entries() {
    while (entry_count > 0) {
        const Entry e = entries[--entry_count];
        e.destroy(e.object);
    }
}

#ifndef _WIN32
// A thread-specific key's destructor: its value sits in the thread's own descriptor, so setting
// it takes no memory (a thread_local destructor would). Not called for the main thread, whose
// scratch ends with the process.
pthread_key_t exit_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        if (::pthread_key_create(&made, [](void*) { destroy_entries(); }) != 0) std::abort();
        return made;
    }();
    return key;
}
#else
struct ExitHook {
    ~ExitHook() { destroy_entries(); }
};
#endif

}  // namespace

void prepare_thread_exit() {
    if (prepared) return;
#ifndef _WIN32
    if (::pthread_setspecific(exit_key(), &prepared) != 0) std::abort();
#else
    thread_local ExitHook hook;
#endif
    prepared = true;
}

void destroy_at_thread_exit(void* object, void (*destroy)(void*)) {
    prepare_thread_exit();
    if (entry_count == kMaxObjects) std::abort();  // a new kind of scratch: raise kMaxObjects
    entries[entry_count++] = {object, destroy};
}

}  // namespace velmora::platform::detail
