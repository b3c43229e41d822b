#pragma once
// The headless front end's background executor: one thread per task, all joined on destruction.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/dispatch.h"

namespace velmora::cli {

class TaskThreads {
public:
    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    ~TaskThreads() { join(); }

    // An executor for commands::Host; it must not outlive this object.
    commands::Executor executor();

    // Waits for every task started so far.
    void join();

private:
    std::mutex mutex_;
    std::vector<std::jthread> threads_;
};

}  // namespace velmora::cli
