#include "engine/job_control.h"

#include <algorithm>

namespace velmora::engine {
namespace {

// The part of the whole job's fraction that each stage covers.
struct Span {
    double begin, end;
};
// The spans adjoin, so the fraction runs on from stage to stage: upscale half done is 0.45, fit
// half done 0.925.
constexpr Span stage_span(Stage stage) {
    switch (stage) {
        case Stage::start:
        case Stage::engine: return {0.0, 0.0};
        case Stage::upscale: return {0.0, 0.90};
        case Stage::fit: return {0.90, 0.95};
        case Stage::encode: return {0.95, 1.0};
    }
    return {0.0, 0.0};
}

// The job is not finished while it still runs, whatever its last stage says.
constexpr double kBeforeEnd = 0.999;

std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

std::string_view stage_name(Stage stage) {
    switch (stage) {
        case Stage::start: return "start";
        case Stage::engine: return "engine";
        case Stage::upscale: return "upscale";
        case Stage::fit: return "fit";
        case Stage::encode: return "encode";
    }
    return "start";
}

JobControl::JobControl(ProgressSink sink, std::chrono::milliseconds interval)
    : sink_(std::move(sink)), interval_(interval) {}

void JobControl::report(Stage stage, std::uint64_t done, std::uint64_t total) {
    // An unknown total counts as no progress, which also avoids dividing by zero.
    const double part = total == 0 ? 0.0 : static_cast<double>(std::min(done, total)) / static_cast<double>(total);
    report(stage, done, total, part);
}

void JobControl::report(Stage stage, std::uint64_t done, std::uint64_t total, double stage_fraction) {
    if (!sink_) return;
    const bool last = stage_fraction >= 1.0;
    const bool same_stage = stage_.load(std::memory_order_relaxed) == static_cast<int>(stage);
    if (same_stage && !last && now_ticks() < next_report_.load(std::memory_order_relaxed)) return;
    send(stage, done, total, stage_fraction, last);
}

void JobControl::send(Stage stage, std::uint64_t done, std::uint64_t total, double stage_fraction, bool last) {
    const bool same_stage = stage_.load(std::memory_order_relaxed) == static_cast<int>(stage);
    std::unique_lock lock(mutex_, std::defer_lock);
    if (same_stage && !last) {
        // Another thread is reporting this stage right now, and a later report of it will follow
        // (at least the stage's last one, which waits): this one is not needed.
        if (!lock.try_lock()) return;
        if (now_ticks() < next_report_.load(std::memory_order_relaxed)) return;
    } else {
        lock.lock();
    }
    const Span span = stage_span(stage);
    const double part = std::clamp(stage_fraction, 0.0, 1.0);
    fraction_ = std::min(kBeforeEnd, std::max(fraction_, span.begin + (span.end - span.begin) * part));
    stage_.store(static_cast<int>(stage), std::memory_order_relaxed);
    next_report_.store(now_ticks() + interval_.count(), std::memory_order_relaxed);
    sink_(ProgressReport{std::string(stage_name(stage)), done, total, fraction_});
}

void JobControl::restart() {
    std::lock_guard lock(mutex_);
    fraction_ = 0;
    // Matches no stage, so the next job's first report goes out at once. A cancel is not cleared
    // here.
    stage_.store(-1, std::memory_order_relaxed);
    next_report_.store(0, std::memory_order_relaxed);
}

}  // namespace velmora::engine
