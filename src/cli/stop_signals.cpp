#include "cli/stop_signals.h"

#include <csignal>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace velmora::cli {

#ifdef _WIN32

namespace {
std::function<void(int)>* handler = nullptr;
std::atomic<int>* first = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    const int signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    int none = 0;
    first->compare_exchange_strong(none, signal);
    (*handler)(signal);
    return TRUE;
}
}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
    // The console handler receives no user data and finds the object through these globals, so
    // only one may exist at a time.
    handler = &on_signal_;
    first = &received_;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

#else

namespace {
// SIGUSR1 only wakes the watcher when it is to end.
sigset_t watched_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}
}  // namespace

StopSignals::StopSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {
    const sigset_t set = watched_signals();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &set, &previous);
    try {
        start_watcher(set);
    } catch (const std::system_error&) {
        // No thread can start (a process limit): the signals keep their own action and end the
        // process, while every call still gets its answer (no job can start either).
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

void StopSignals::start_watcher(const sigset_t& set) {
    watcher_ = std::thread([this, set] {
        for (;;) {
            int signal = 0;
            if (::sigwait(&set, &signal) != 0) continue;
            if (stopping_.load()) return;
            if (signal == SIGUSR1) continue;
            int none = 0;
            received_.compare_exchange_strong(none, signal);
            on_signal_(signal);
        }
    });
}

StopSignals::~StopSignals() {
    if (!watcher_.joinable()) return;
    stopping_.store(true);
    ::pthread_kill(watcher_.native_handle(), SIGUSR1);
    watcher_.join();
    // The signals stay blocked: one that comes now, as the process ends, is not to kill it.
}

#endif

}  // namespace velmora::cli
