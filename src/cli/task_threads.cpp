#include "cli/task_threads.h"

namespace velmora::cli {

commands::Executor TaskThreads::executor() {
    return [this](std::function<void()> task) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(task));
    };
}

void TaskThreads::join() {
    // Tasks may start further tasks while we wait, so take the threads out in rounds.
    for (;;) {
        std::vector<std::jthread> running;
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty()) return;
            running.swap(threads_);
        }
        running.clear();  // joins
    }
}

}  // namespace velmora::cli
