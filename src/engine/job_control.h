#pragma once
// One running job's link to whoever started it: progress reports go out through a sink, a
// cancel request comes in through a flag. Shared by the pipeline, the engine stage, the
// processor upscaler and the batch; nothing here starts a thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/cancel_token.h"

namespace velmora::engine {

// The error text of a job that was cancelled (single image and batch alike).
inline constexpr std::string_view kCancelledText = "Abgebrochen";

// The stages of one image, in the order they run:
// start    the input is checked, before the engine or the processor begins;
// engine   the engine was started and has finished no tile yet;
// upscale  engine tiles (from its "N.NN%" lines) or processor bands;
// fit      fitting into the target square;
// encode   writing the final file.
enum class Stage : std::uint8_t { start, engine, upscale, fit, encode };
std::string_view stage_name(Stage stage);

struct ProgressReport {
    std::string stage;
    std::uint64_t done = 0;   // units of the current stage finished
    std::uint64_t total = 0;  // units of the current stage; 0 while not known
    double fraction = 0;      // the whole job, 0..1, never falling and below 1 while the job runs
};

using ProgressSink = std::function<void(const ProgressReport&)>;

// Reports within a stage are at most this often; the first one of a new stage and the one that
// finishes a stage (done == total, or a stage fraction of 1) go out at once, always.
inline constexpr std::chrono::milliseconds kReportInterval{50};

class JobControl {
public:
    // `sink` may be empty (then reports cost a clock read at most). It is called on the job's
    // threads, one call at a time, and never after the job has returned.
    explicit JobControl(ProgressSink sink = {}, std::chrono::milliseconds interval = kReportInterval);
    JobControl(const JobControl&) = delete;
    JobControl& operator=(const JobControl&) = delete;

    // Thread-safe; one atomic store, so a signal handler may call it too.
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }
    // The request as every stage below reads it, down to the process runner; one type all the way.
    platform::CancelToken cancel_token() const noexcept { return &cancelled_; }
    const std::atomic<bool>& cancel_flag() const noexcept { return cancelled_; }

    // `done` of `total` units of `stage` are finished (total 0: not known). Thread-safe.
    void report(Stage stage, std::uint64_t done, std::uint64_t total);
    // The same with the stage's own fraction (0..1) given, for stages whose total is not known.
    void report(Stage stage, std::uint64_t done, std::uint64_t total, double stage_fraction);

    // Starts the next job on the same control (the next image of a batch): the fraction starts
    // from 0 again. Only between jobs.
    void restart();

private:
    void send(Stage stage, std::uint64_t done, std::uint64_t total, double stage_fraction, bool last);

    std::atomic<bool> cancelled_{false};
    ProgressSink sink_;
    std::chrono::steady_clock::duration interval_;
    std::atomic<std::int64_t> next_report_{0};  // steady_clock ticks before which a same-stage report waits
    std::atomic<int> stage_{-1};                // the stage last sent; -1 before the first report
    std::mutex mutex_;                          // one sink call at a time; guards fraction_
    double fraction_ = 0;
};

}  // namespace velmora::engine
