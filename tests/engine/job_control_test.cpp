// A job's progress reports and cancel flag, and what the engine's tile lines say.
#include "engine/job_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;

// The sink captures this, so a Collected has to be declared before the control that reports into
// it, and must stay where it is while that control lives.
struct Collected {
    std::vector<ProgressReport> reports;
    ProgressSink sink() {
        return [this](const ProgressReport& r) { reports.push_back(r); };
    }
};

// Thirteen reports go in under an interval of an hour and four come out: two for a new stage, the
// closing 10 of 10, and the new encode stage. Time alone lets nothing through here.
TEST(JobControl, StageChangesAndStageEndsGoOutAtOnceRepeatsWaitForTheInterval) {
    Collected got;
    JobControl control(got.sink(), 1h);
    control.report(Stage::start, 0, 0);
    control.report(Stage::upscale, 0, 10);
    for (std::uint64_t done = 1; done <= 10; ++done) control.report(Stage::upscale, done, 10);  // too soon but the last
    control.report(Stage::encode, 0, 1);
    ASSERT_EQ(got.reports.size(), 4u);
    EXPECT_EQ(got.reports[0].stage, "start");
    EXPECT_EQ(got.reports[1].stage, "upscale");
    EXPECT_EQ(got.reports[1].done, 0u);
    EXPECT_EQ(got.reports[1].total, 10u);
    EXPECT_EQ(got.reports[2].stage, "upscale");
    EXPECT_EQ(got.reports[2].done, 10u);
    EXPECT_EQ(got.reports[3].stage, "encode");

    Collected timed;
    // The first report opens the stage, the second falls inside the 30 ms and is dropped, and the
    // third comes after the pause. A dropped report is not sent later: the second one received has
    // done 3, not 2.
    JobControl paced(timed.sink(), 30ms);
    paced.report(Stage::upscale, 1, 4);
    paced.report(Stage::upscale, 2, 4);
    std::this_thread::sleep_for(40ms);
    paced.report(Stage::upscale, 3, 4);
    ASSERT_EQ(timed.reports.size(), 2u);
    EXPECT_EQ(timed.reports[1].done, 3u);
}

TEST(JobControl, FractionCoversTheWholeJobNeverFallsAndNeverReachesOne) {
    struct Step {
        Stage stage;
        std::uint64_t done, total;
        double fraction;
    };
    // Upscale fills the first 0.90 of the job, so 1 of 4 gives 0.25 * 0.90 = 0.225. Fit covers
    // 0.90 to 0.95, so 1 of 2 gives 0.925. A finished encode stops at 0.999.
    const Step steps[] = {
        {Stage::start, 0, 0, 0.0},    {Stage::engine, 0, 0, 0.0},   {Stage::upscale, 1, 4, 0.225},
        {Stage::upscale, 4, 4, 0.90}, {Stage::upscale, 1, 8, 0.90},  // a fallback starts its bands again
        {Stage::fit, 0, 1, 0.90},     {Stage::fit, 1, 2, 0.925},    {Stage::encode, 0, 1, 0.95},
        {Stage::encode, 1, 1, 0.999},
    };
    Collected got;
    // With no interval every step comes out, which lets the loop below compare reports and steps
    // by index.
    JobControl control(got.sink(), 0ms);
    for (const Step& s : steps) control.report(s.stage, s.done, s.total);
    ASSERT_EQ(got.reports.size(), std::size(steps));
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.reports[i].stage, stage_name(steps[i].stage));
        EXPECT_NEAR(got.reports[i].fraction, steps[i].fraction, 1e-9);
    }
    // Without the restart the fraction would stay at the 0.999 already reached; after it, 1 of 2
    // gives 0.5 * 0.90 = 0.45.
    control.restart();  // the next picture of a batch
    control.report(Stage::upscale, 1, 2);
    EXPECT_NEAR(got.reports.back().fraction, 0.45, 1e-9);
}

TEST(JobControl, ReportsFromManyThreadsReachTheSinkOneAtATime) {
    // Plain ints without a lock: they count correctly only because the control itself lets one
    // thread at a time into the sink.
    int inside = 0, overlaps = 0, calls = 0;
    JobControl control(
        [&](const ProgressReport&) {
            if (++inside > 1) ++overlaps;
            ++calls;
            // Staying inside for a moment gives the other threads time to enter, so a missing lock
            // would show up as an overlap.
            std::this_thread::sleep_for(1ms);
            --inside;
        },
        0ms);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // The count stops at 199 of 200, so none of these is a stage's last report and how
            // many are sent is left open.
            for (int i = 0; i < 200; ++i) control.report(Stage::upscale, i, 200);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(calls, 0);
}

// A stage's last report comes from one thread while another is still in the sink with an
// earlier one of the same stage: it is sent after that one, never dropped.
TEST(JobControl, AStagesLastReportWaitsForOneBeingSent) {
    // The last report has to get through both when the interval would let it pass and when it
    // would hold it back for an hour.
    const std::chrono::milliseconds intervals[] = {0ms, 1h};
    for (const auto interval : intervals) {
        SCOPED_TRACE(interval.count());
        std::vector<ProgressReport> got;  // guarded by the control: one sink call at a time
        std::promise<void> entered;
        JobControl control(
            [&](const ProgressReport& r) {
                got.push_back(r);
                // Only the first call may set the promise; setting it a second time would throw.
                if (got.size() == 1) {
                    entered.set_value();
                    std::this_thread::sleep_for(100ms);  // the last report comes meanwhile
                }
            },
            interval);
        std::thread first([&] { control.report(Stage::upscale, 3, 4); });
        // Waiting here makes sure that 3 of 4 is already inside the sink when 4 of 4 is reported.
        entered.get_future().wait();
        control.report(Stage::upscale, 4, 4);
        // The vector is read only after the join, when the other thread can no longer be adding to
        // it.
        first.join();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].done, 4u);
        EXPECT_NEAR(got[1].fraction, 0.90, 1e-9);
    }
}

TEST(JobControl, CancelIsSeenThroughTheFlag) {
    JobControl control;
    EXPECT_FALSE(control.cancelled());
    control.report(Stage::upscale, 1, 2);  // no sink: nothing to do
    control.cancel();
    EXPECT_TRUE(control.cancelled());
    EXPECT_TRUE(control.cancel_flag().load());
}

TEST(EngineProgress, OnlyPercentLinesCount) {
    // A line counts when it is a plain number from 0 to 100 followed by a percent sign, with a
    // trailing space allowed. A sign, a leading dot, a second dot or a missing percent sign rules
    // it out.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0.00%", 0.0},
        {"16.67%", 16.67},
        {"90.00%", 90.0},
        {"100%", 100.0},
        {"12.50% ", 12.5},
        {"%", std::nullopt},
        {"101.00%", std::nullopt},
        {"-1.00%", std::nullopt},
        {".5%", std::nullopt},
        {"1.2.3%", std::nullopt},
        {"[0 llvmpipe (LLVM 15.0.6, 256 bits)]  queueC=0[1]", std::nullopt},
        {"50.00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, percent] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(engine_progress_percent(line), percent);
    }
}

}  // namespace
}  // namespace velmora::engine
