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

#ifndef _WIN32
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
// One thread_local object holding the entries, so that no other thread_local can be gone
// before its destructor runs.
struct ExitHook {
    Entry entries[kMaxObjects]{};
    unsigned count = 0;
    ~ExitHook() {
        while (count > 0) {
            const Entry e = entries[--count];
            e.destroy(e.object);
        }
    }
};

ExitHook& exit_hook() {
    thread_local ExitHook hook;
    return hook;
}
#endif

}  // namespace

void prepare_thread_exit() {
#ifndef _WIN32
    if (prepared) return;
    if (::pthread_setspecific(exit_key(), &prepared) != 0) std::abort();
    prepared = true;
#else
    (void)exit_hook();
#endif
}

void destroy_at_thread_exit(void* object, void (*destroy)(void*)) {
#ifndef _WIN32
    prepare_thread_exit();
    if (entry_count == kMaxObjects) std::abort();  // a new kind of scratch: raise kMaxObjects
    entries[entry_count++] = {object, destroy};
#else
    ExitHook& hook = exit_hook();
    if (hook.count == kMaxObjects) std::abort();  // a new kind of scratch: raise kMaxObjects
    hook.entries[hook.count++] = {object, destroy};
#endif
}

}  // namespace velmora::platform::detail
