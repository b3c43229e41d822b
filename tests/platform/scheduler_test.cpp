#include "platform/scheduler.h"
#include "platform/thread_scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

TEST(Scheduler, EveryIndexOnceWithSlotsOfItsOwn) {
    // Three helpers and the caller make at most four slots, which is the size of in_slot below.
    Scheduler scheduler(3);
    for (std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
        std::vector<std::atomic<int>> calls(count);
        std::vector<std::atomic<int>> in_slot(4);
        std::atomic<bool> shared_slot{false};
        const auto done = scheduler.run(count, [&](std::size_t i, unsigned slot) {
            ASSERT_LT(slot, scheduler.width(count));
            // The old value is the number of threads already in this slot; the yield below widens
            // the time in which an overlap would be seen.
            if (in_slot[slot]++ != 0) shared_slot = true;  // two threads in one slot at once
            ++calls[i];
            std::this_thread::yield();
            --in_slot[slot];
        });
        ASSERT_TRUE(done.has_value()) << done.error();
        for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
        EXPECT_FALSE(shared_slot.load());
    }
    EXPECT_LE(scheduler.helpers_started(), 3u);
    // The second argument caps the width, a small count limits it too, and a count of zero still
    // gives a width of one.
    EXPECT_EQ(scheduler.width(100, 2), 2u);
    EXPECT_EQ(scheduler.width(2), 2u);
    EXPECT_EQ(scheduler.width(0), 1u);
}

TEST(Scheduler, AThrowingCallBecomesTheRunsTextAndStopsTheRest) {
    struct Case {
        std::function<void()> fault;
        std::string text;
    };
    // The first three cases are told apart by exception type; bad_alloc gets a fixed text instead
    // of its what(). The thrown int is no std::exception, so it has no text to pass on.
    const std::vector<Case> cases{
        {[] { throw std::bad_alloc(); }, "Memory limit exceeded"},
        {[] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
         std::make_error_code(std::errc::resource_unavailable_try_again).message()},
        {[] { throw std::runtime_error("band broke"); }, "band broke"},
        {[] { throw 7; }, "unknown error"},
    };
    Scheduler scheduler(4);
    for (const Case& c : cases) {
        // The fault hits the caller's first index and, in a second run, a helper's.
        for (const bool on_caller : {true, false}) {
            // Sleeping 200 microseconds in 200000 calls would add up to 40 seconds, so a run that
            // did not stop early would be noticed by its length as well as by the count.
            const std::size_t count = 200000;
            std::atomic<std::size_t> calls{0};
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<bool> thrown{false};
            const auto done = scheduler.run(count, [&](std::size_t, unsigned) {
                ++calls;
                // True on the side that is to throw: the caller in the first run, the helpers in
                // the second.
                const bool here = (std::this_thread::get_id() == caller) == on_caller;
                // Several helpers may get here together; the exchange lets one of them throw.
                if (here && !thrown.exchange(true)) c.fault();
                // The other side holds on to its first index until the fault has happened.
                while (!here && !thrown.load()) std::this_thread::yield();
                // Calls after the fault are slow, so only the early stop gets through the count.
                if (thrown.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            ASSERT_FALSE(done.has_value());
            EXPECT_EQ(done.error(), c.text);
            EXPECT_LT(calls.load(), count);
        }
    }
    // The scheduler is whole afterwards.
    std::atomic<int> sum{0};
    // 0 + 1 + ... + 99 = 4950, so a skipped or repeated index would most likely show.
    ASSERT_TRUE(scheduler.run(100, [&](std::size_t i, unsigned) { sum += static_cast<int>(i); }).has_value());
    EXPECT_EQ(sum.load(), 4950);
}

TEST(Scheduler, RunsFromInsideABodyStayOnTheirThread) {
    Scheduler scheduler(3);
    std::atomic<int> inner{0}, strangers{0};
    const auto done = scheduler.run(8, [&](std::size_t, unsigned) {
        const auto outer = std::this_thread::get_id();
        // The inner run must get by with its own thread in slot 0: waiting for helpers that are
        // themselves inside outer bodies could block for good. 8 outer calls of 50 make the 400
        // expected below.
        const auto nested = scheduler.run(50, [&](std::size_t, unsigned slot) {
            ++inner;
            if (std::this_thread::get_id() != outer || slot != 0) ++strangers;
        });
        // Throwing passes the inner failure on to the outer run's result.
        if (!nested) throw std::runtime_error(nested.error());
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(inner.load(), 400);
    EXPECT_EQ(strangers.load(), 0);
}

// The order ordered bands rely on: a call that waits for the call before it to end never stalls
// the run, alone, nested inside another run's body, or beside a second run at once.
TEST(Scheduler, ACallMayWaitForTheCallsBeforeIt) {
    Scheduler scheduler(15);
    std::atomic<bool> stalled{false};
    const auto chain = [&](std::size_t count) {
        std::vector<std::atomic<bool>> ended(count);
        return scheduler.run(count, [&](std::size_t i, unsigned) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (i > 0 && !ended[i - 1].load()) {
                if (std::chrono::steady_clock::now() > give_up || stalled.load()) {
                    stalled = true;
                    return;
                }
                std::this_thread::yield();
            }
            ended[i] = true;
        });
    };
    Status beside;
    std::thread second([&] { beside = chain(3000); });
    const auto alone = chain(3000);
    const auto nested = scheduler.run(4, [&](std::size_t, unsigned) {
        if (auto inner = chain(500); !inner) throw std::runtime_error(inner.error());
    });
    second.join();
    ASSERT_TRUE(alone.has_value() && nested.has_value() && beside.has_value());
    EXPECT_FALSE(stalled.load());
}

TEST(Scheduler, WithoutThreadsEverythingRunsOnTheCaller) {
    // The second argument replaces the way threads are made; this one fails as a system out of
    // threads would.
    Scheduler scheduler(4, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    std::atomic<int> elsewhere{0}, calls{0};
    const auto caller = std::this_thread::get_id();
    const auto done = scheduler.run(500, [&](std::size_t, unsigned slot) {
        ++calls;
        if (std::this_thread::get_id() != caller || slot != 0) ++elsewhere;
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(calls.load(), 500);
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(scheduler.helpers_started(), 0u);

    // The shared scheduler's test switch does the same.
    Scheduler::shared().set_threads_unavailable(true);
    calls = 0;
    const auto shared = parallel_for(500, [&](std::size_t, unsigned) {
        ++calls;
        if (std::this_thread::get_id() != caller) ++elsewhere;
    });
    // The shared scheduler serves the whole program, so the switch goes back before an ASSERT
    // could leave the test.
    Scheduler::shared().set_threads_unavailable(false);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(calls.load(), 500);
    EXPECT_EQ(elsewhere.load(), 0);
}

TEST(Scheduler, ManyCallersShareOneBoundedSetOfHelpers) {
    Scheduler scheduler(5);
    std::mutex mutex;
    std::set<std::thread::id> seen;
    std::atomic<int> failures{0};
    std::vector<std::jthread> callers;
    for (int c = 0; c < 16; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                std::vector<int> out(300, 0);
                // Elements of "out" belong to one index each and need no lock, but the set of
                // thread ids is shared by 16 callers.
                const auto done = scheduler.run(out.size(), [&](std::size_t i, unsigned) {
                    out[i] = static_cast<int>(i) * 2;
                    std::lock_guard lock(mutex);
                    seen.insert(std::this_thread::get_id());
                });
                for (std::size_t i = 0; i < out.size(); ++i) {
                    // A failed run counts once per element, so it cannot go unnoticed.
                    if (!done || out[i] != static_cast<int>(i) * 2) ++failures;
                }
            }
        });
    }
    // Destroying the jthreads joins them; after that "seen" can be read without the mutex.
    callers.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(scheduler.helpers_started(), 5u);
    EXPECT_LE(seen.size(), 16u + 5u);  // the callers themselves and the helpers, nothing else
}

// Scratch is the thread's own, one per tag, kept between calls and given back when the thread
// ends; a scheduler's helper keeps its own for as long as it lives.
std::atomic<int> tracked_alive{0};
struct Tracked {
    int uses = 0;
    Tracked() { ++tracked_alive; }
    ~Tracked() { --tracked_alive; }
};

TEST(ThreadScratch, OnePerThreadAndTagFreedWhenTheThreadEnds) {
    struct TagA;
    struct TagB;
    std::atomic<int> mismatches{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                Tracked& a = thread_scratch<Tracked, TagA>();
                ++a.uses;
                if (&thread_scratch<Tracked, TagA>() != &a || a.uses != 1) ++mismatches;
                if (&thread_scratch<Tracked, TagB>() == &a) ++mismatches;
            });
        }
    }
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(tracked_alive.load(), 0);

    {
        Scheduler scheduler(2);
        std::atomic<int> made{0};
        struct TagC;
        const auto done = scheduler.run(200, [&](std::size_t, unsigned) {
            if (thread_scratch<Tracked, TagC>().uses++ == 0) ++made;
        });
        ASSERT_TRUE(done);
        EXPECT_EQ(tracked_alive.load(), made.load());
    }
    // The helpers have ended with their scheduler; only the caller's own is left.
    EXPECT_LE(tracked_alive.load(), 1);
}

// A call that throws for lack of memory ends the run with the text for it, made on the caller.
TEST(Scheduler, ACallOutOfMemoryEndsTheRunWithItsText) {
    Scheduler scheduler(3);
    const auto done = scheduler.run(64, [](std::size_t i, unsigned) {
        if (i == 17) throw std::bad_alloc();
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Memory limit exceeded");
}

}  // namespace
}  // namespace velmora::platform
