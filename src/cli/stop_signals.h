#pragma once
// SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and the console closing) as a request to stop:
// instead of ending the process they call a function on a thread of their own, so that running
// jobs can end their engine and remove their temporary files first.
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/job_control.h"

namespace velmora::cli {

// The job a stop request is for, attached while it runs; a request that comes before the job
// is attached cancels it as soon as it is.
class StopTarget {
public:
    void cancel() {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (control_) control_->cancel();
    }
    void attach(engine::JobControl* control) {
        std::lock_guard lock(mutex_);
        control_ = control;
        if (control_ && requested_) control_->cancel();
    }

private:
    std::mutex mutex_;
    engine::JobControl* control_ = nullptr;
    bool requested_ = false;
};

class StopSignals {
public:
    // Create before any other thread starts: the signals are blocked in this thread and in every
    // thread started after it, and taken by the watcher alone. When no thread can start, they are
    // left as they were (they end the process).
    explicit StopSignals(std::function<void(int signal)> on_signal);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal received, 0 while none.
    int received() const { return received_.load(); }
    // The exit status that says the process ended on `signal`: 128 + the signal number.
    static int exit_status(int signal) { return 128 + signal; }

private:
#ifndef _WIN32
    void start_watcher(const sigset_t& set);
#endif
    std::function<void(int)> on_signal_;
    std::atomic<int> received_{0};
    std::atomic<bool> stopping_{false};
    std::thread watcher_;
};

}  // namespace velmora::cli
