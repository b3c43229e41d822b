#include "platform/scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

#include "base/failure.h"
#include "platform/thread_scratch.h"

#if defined(__linux__)
#include <sched.h>
#elif defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <bit>

#include <windows.h>
#endif

namespace velmora::platform {

// Counts the cores this process may use: pinned to 2 of 16, it gets 2. The result is at least 1,
// which shared() relies on when it subtracts 1.
unsigned available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
#elif defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// Depth of scheduler calls on this thread: a run from inside a body stays on its thread.
thread_local unsigned inside_body = 0;

// Counts depth instead of setting a flag, so the end of a nested run (2 to 1) still leaves the
// thread marked as inside a body.
struct BodyScope {
    BodyScope() { ++inside_body; }
    ~BodyScope() { --inside_body; }
};

}  // namespace

struct Scheduler::Run {
    std::size_t count = 0;
    const ParallelBody* body = nullptr;
    unsigned width = 1;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // Guarded by the scheduler's mutex:
    unsigned joined = 1;  // slot 0 is the caller's
    unsigned active = 0;  // helpers still working on this run
    // The first exception a call threw; its text is made by the caller once the run is over, as
    // making it may need memory that a failing call lacked.
    std::exception_ptr error;
    std::condition_variable done;

    // Call with the scheduler's mutex held, as it reads `joined`. False once the slots are taken,
    // the run has failed or all indexes are claimed.
    bool open() const {
        return joined < width && !stop.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count;
    }
};

Scheduler::Scheduler(unsigned helpers, ThreadStarter start) : max_helpers_(helpers), start_(std::move(start)) {
    if (!start_) start_ = [](std::function<void()> f) { return std::thread(std::move(f)); };
}

// The flag is set under the mutex, so a helper cannot miss it between its check and its wait.
// Helpers finish the run they are in before they leave.
Scheduler::~Scheduler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        if (t.joinable()) t.join();
    }
}

Scheduler& Scheduler::shared() {
    // Never destroyed: a job still running when the program ends must not find it gone.
    static Scheduler* scheduler = new Scheduler(available_cores() - 1);
    return *scheduler;
}

// A max_threads of 0 means all helpers plus the caller. 3 items with a limit of 8 give 3, and 0
// items give 1. Slots passed to a body are below this value.
unsigned Scheduler::width(std::size_t count, unsigned max_threads) const {
    const unsigned limit = max_threads != 0 ? max_threads : max_helpers_ + 1;
    return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(count, limit)));
}

unsigned Scheduler::helpers_started() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

void Scheduler::set_threads_unavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

// Called with mutex_ held; new threads block on it in serve until the caller lets go.
void Scheduler::start_helpers() {
    while (threads_.size() < max_helpers_) {
        try {
            threads_.push_back(start_([this] { serve(); }));
        } catch (...) {
            return;  // none to be had now (threads or memory exhausted); tried again by the next run
        }
    }
}

// Prefers the open run with the fewest joined workers, so concurrent runs share the helpers; on a
// tie the earlier listed one wins.
Scheduler::Run* Scheduler::pick() {
    Run* best = nullptr;
    for (Run* r : runs_) {
        if (r->open() && (best == nullptr || r->joined < best->joined)) best = r;
    }
    return best;
}

void Scheduler::work(Run& run, unsigned slot, std::mutex& mutex) {
    const BodyScope scope;
    while (!run.stop.load(std::memory_order_relaxed)) {
        const std::size_t i = run.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= run.count) break;
        try {
            (*run.body)(i, slot);
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            std::lock_guard lock(mutex);
            if (!run.error) run.error = std::move(error);
            run.stop.store(true, std::memory_order_relaxed);
        }
    }
}

void Scheduler::serve() {
    detail::prepare_thread_exit();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        Run* run = pick();
        if (run == nullptr) {
            wake_.wait(lock);
            continue;
        }
        const unsigned slot = run->joined++;
        ++run->active;
        lock.unlock();
        work(*run, slot, mutex_);
        lock.lock();
        // The caller waits for this under the mutex, so the run outlives the notification.
        if (--run->active == 0) run->done.notify_all();
    }
}

Status Scheduler::run(std::size_t count, const ParallelBody& body, unsigned max_threads) {
    if (count == 0) return {};
    detail::prepare_thread_exit();
    Run run;
    run.count = count;
    run.body = &body;
    run.width = width(count, max_threads);
    bool shared_out = false;
    if (run.width > 1 && inside_body == 0) {
        std::lock_guard lock(mutex_);
        if (!unavailable_) start_helpers();
        if (!unavailable_ && !threads_.empty()) {
            runs_.push_back(&run);
            shared_out = true;
        }
    }
    // As many helpers as the run can use are woken, not every one.
    if (shared_out) {
        for (unsigned k = 1; k < run.width; ++k) wake_.notify_one();
    }
    work(run, 0, mutex_);
    if (shared_out) {
        std::unique_lock lock(mutex_);
        runs_.erase(std::find(runs_.begin(), runs_.end(), &run));
        run.done.wait(lock, [&] { return run.active == 0; });
    }
    if (run.error) return fail(exception_text(run.error));
    return {};
}

Status parallel_for(std::size_t count, const ParallelBody& body, unsigned max_threads) {
    return Scheduler::shared().run(count, body, max_threads);
}

unsigned parallel_width(std::size_t count, unsigned max_threads) {
    return Scheduler::shared().width(count, max_threads);
}

Status for_each_item(std::size_t items, unsigned max_threads,
                     const std::function<void(std::size_t, std::vector<float>&)>& body) {
    // One scratch buffer per thread taking part; which thread takes which item changes nothing.
    std::vector<std::vector<float>> scratch(parallel_width(items, max_threads));
    return parallel_for(
        items, [&](std::size_t i, unsigned slot) { body(i, scratch[slot]); }, max_threads);
}

// Cuts the items into one region per worker and takes one from each in turn, so early picks lie
// far apart. 7 items and 3 workers give regions of 3 and the order 0, 3, 6, 1, 4, 2, 5; indexes
// past the end are skipped.
std::vector<std::size_t> spread_order(std::size_t items, unsigned workers) {
    std::vector<std::size_t> order;
    order.reserve(items);
    const std::size_t regions = std::max(1u, workers);
    const std::size_t per_region = (items + regions - 1) / regions;
    for (std::size_t k = 0; k < per_region; ++k) {
        for (std::size_t r = 0; r < regions; ++r) {
            const std::size_t i = r * per_region + k;
            if (i < items) order.push_back(i);
        }
    }
    return order;
}

}  // namespace velmora::platform
