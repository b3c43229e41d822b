#pragma once
// Scratch buffers a thread keeps between calls, without a thread_local destructor of their own.
// The C library notes each thread_local destructor on the object's first use in a thread, and
// aborts the program when it cannot get the few bytes for that: under a memory limit, that first
// use may come when nothing is left. These objects are freed instead by one exit hook per thread
// that takes no memory to set up (on Windows a thread_local one, set up before any work by the
// scheduler's threads as they start and by each caller of a run).
namespace velmora::platform {
namespace detail {

// Sets up the calling thread's exit hook (noting its destructor) unless it is set up already.
void prepare_thread_exit();
// Has `destroy(object)` called when the calling thread ends.
void destroy_at_thread_exit(void* object, void (*destroy)(void*));

}  // namespace detail

// The calling thread's own T for `Tag` (a type naming the use), made on first use. Throws
// std::bad_alloc when it cannot be made.
template <class T, class Tag>
T& thread_scratch() {
    thread_local T* object = nullptr;  // trivially destructible: nothing for the C library to note
    if (object == nullptr) {
        T* made = new T();
        detail::destroy_at_thread_exit(made, [](void* p) { delete static_cast<T*>(p); });
        object = made;
    }
    return *object;
}

}  // namespace velmora::platform
