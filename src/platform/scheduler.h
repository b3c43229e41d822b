#pragma once
// The one scheduler for all parallel work of the process. Its helper threads are started once and
// shared by every operation and every concurrent caller, so several jobs at once share the cores
// instead of multiplying threads. Failures come back as values.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

// Processors available to this process (its affinity mask where the OS has one); at least 1.
unsigned available_cores();

// body(index, slot): slot is the same for all calls made by one thread within one run and
// distinct between threads taking part in it at once, below the run's width.
using ParallelBody = std::function<void(std::size_t index, unsigned slot)>;

class Scheduler {
public:
    // Starts a helper thread running the given function; throws (std::system_error) when it cannot.
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    // At most `helpers` threads, started when first needed; `start` defaults to std::thread.
    explicit Scheduler(unsigned helpers, ThreadStarter start = {});
    // Only for schedulers of one's own: no run may be in progress.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The process's scheduler: available_cores() - 1 helpers beside each caller. Never destroyed.
    static Scheduler& shared();

    // Calls body(i, slot) for every i in [0, count) on the calling thread and on up to width - 1
    // helpers, and returns when no call is running any more. The first exception thrown by a call
    // ends the run early (calls not yet begun are skipped) and is returned as its text (see
    // exception_text); nothing is rethrown. Runs started from inside a body, and runs meeting no
    // helper thread (none could be started), go through their indices on the calling thread.
    // Order: indices are handed out in increasing order, and a thread takes its next index only
    // once its call for the last one has returned. So a call that waits only for work of calls
    // with lower indices of the same run (see OrderedBands) cannot stall the run, on any number
    // of threads, nested or not.
    Status run(std::size_t count, const ParallelBody& body, unsigned max_threads = 0);

    // Threads a run of `count` indices may use: max_threads (0 = helpers + 1), at most count, at least 1.
    unsigned width(std::size_t count, unsigned max_threads = 0) const;

    // Helper threads started so far.
    unsigned helpers_started() const;

    // For tests: behave as if no helper thread could be had (new runs stay on their caller).
    void set_threads_unavailable(bool unavailable);

private:
    struct Run;
    void serve();
    void start_helpers();  // with mutex_ held
    Run* pick();           // with mutex_ held
    static void work(Run& run, unsigned slot, std::mutex& mutex);

    const unsigned max_helpers_;
    ThreadStarter start_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::thread> threads_;
    std::vector<Run*> runs_;
    bool stopping_ = false;
    bool unavailable_ = false;
};

// Scheduler::shared().run(...) and .width(...).
Status parallel_for(std::size_t count, const ParallelBody& body, unsigned max_threads = 0);
unsigned parallel_width(std::size_t count, unsigned max_threads = 0);

// Calls body(i, scratch) for every i in [0, items) on the shared scheduler with up to
// parallel_width(items, max_threads) threads; each thread passes its own scratch buffer (of
// floats: rows of pixels in work) to the calls it makes. A call that throws ends the work with
// its text.
Status for_each_item(std::size_t items, unsigned max_threads,
                     const std::function<void(std::size_t, std::vector<float>&)>& body);

// A visiting order for `items` pieces that lie in memory in index order: the first pieces taken
// by `workers` threads at once lie in different regions, so fresh pages are not fought over.
std::vector<std::size_t> spread_order(std::size_t items, unsigned workers);

}  // namespace velmora::platform
