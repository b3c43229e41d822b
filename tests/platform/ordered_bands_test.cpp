#include "platform/ordered_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/scheduler.h"

namespace velmora::platform {
namespace {

// Band i's contents as its maker writes them, so that a taker or reader sees a torn or stale band.
std::uint64_t contents(std::size_t band, std::size_t round) { return band * 1000003u + round; }

// Many threads on few cores: the scheduler's helpers far outnumber the machine's processors.
struct Shape {
    std::size_t bands;
    unsigned threads;
    std::size_t ahead;  // 0: no look-ahead bound
};
const Shape kShapes[] = {{1, 1, 0}, {1, 8, 0}, {7, 2, 2}, {200, 4, 0}, {500, 48, 3}, {300, 64, 1}, {64, 16, 64}};

TEST(OrderedBands, PutTakesEveryBandOnceInOrderOneAtATimeWithinTheLookAhead) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(std::to_string(s.bands) + " bands, " + std::to_string(s.threads) + " threads, ahead " +
                     std::to_string(s.ahead));
        Scheduler scheduler(s.threads - 1);
        OrderedBands bands(s.bands);
        std::vector<std::uint64_t> made(s.bands, 0);
        std::vector<std::size_t> order;
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false}, torn{false}, too_far{false};
        std::atomic<std::size_t> started{0};
        const Status ran = scheduler.run(s.bands, [&](std::size_t i, unsigned) {
            if (s.ahead != 0 && i >= s.ahead && !bands.wait_taken(i - s.ahead)) return;
            // Bands are made in any order: later indices sometimes finish first.
            if (i % 3 == 1) std::this_thread::yield();
            const std::size_t now = started.fetch_add(1) + 1;
            if (s.ahead != 0 && now > bands.taken_in_order() + s.ahead) too_far = true;
            made[i] = contents(i, 1);
            const Status put = bands.put(i, [&](std::size_t k) -> Status {
                if (inside.fetch_add(1) != 0) overlapped = true;
                if (made[k] != contents(k, 1)) torn = true;
                order.push_back(k);
                inside.fetch_sub(1);
                return {};
            });
            EXPECT_TRUE(put.has_value());
        });
        ASSERT_TRUE(ran.has_value()) << ran.error();
        std::vector<std::size_t> all(s.bands);
        std::iota(all.begin(), all.end(), std::size_t{0});
        EXPECT_EQ(order, all);
        EXPECT_EQ(bands.taken_in_order(), s.bands);
        EXPECT_FALSE(overlapped.load());
        EXPECT_FALSE(torn.load());
        EXPECT_FALSE(too_far.load());
        for (std::size_t i = 0; i < s.bands; ++i) EXPECT_TRUE(bands.is_taken(i));
    }
}

// A ring of slots as the streamed readers use it: band b goes into slot b % slots once every
// reader is done with band b - slots; readers wait for their band and release it out of order.
TEST(OrderedBands, ARingOfSlotsIsNeverOverwrittenWhileRead) {
    struct Case {
        std::size_t bands, slots;
        unsigned threads;
    };
    for (const Case c : {Case{400, 2, 6}, Case{300, 5, 32}, Case{50, 50, 3}}) {
        SCOPED_TRACE(std::to_string(c.slots) + " slots, " + std::to_string(c.threads) + " threads");
        Scheduler scheduler(c.threads - 1);
        OrderedBands bands(c.bands);
        std::vector<std::atomic<std::uint64_t>> ring(c.slots);
        std::vector<std::atomic<int>> readers(c.bands);
        std::atomic<bool> wrong{false};
        // Work item 2b makes band b, item 2b + 1 reads it: every wait is for a lower item.
        const Status ran = scheduler.run(2 * c.bands, [&](std::size_t item, unsigned) {
            const std::size_t b = item / 2;
            if (item % 2 == 0) {
                if (b >= c.slots && !bands.wait_taken(b - c.slots)) return;
                ring[b % c.slots].store(contents(b, 0), std::memory_order_relaxed);
                bands.made(b);
                return;
            }
            if (!bands.wait_made(b)) return;
            if (ring[b % c.slots].load(std::memory_order_relaxed) != contents(b, 0)) wrong = true;
            bands.taken(b);
        });
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_FALSE(wrong.load());
        EXPECT_FALSE(bands.failed());
        for (std::size_t b = 0; b < c.bands; ++b) EXPECT_TRUE(bands.is_taken(b));
    }
}

TEST(OrderedBands, AMakerGoingDownWakesEachWaiterOnceItsRowsAreThere) {
    constexpr std::size_t kRows = 3000;
    OrderedBands rows(kRows);
    std::vector<std::uint64_t> picture(kRows, 0);
    std::vector<std::thread> waiters;
    std::atomic<int> wrong{0};
    for (std::size_t w = 0; w < 24; ++w) {
        waiters.emplace_back([&, w] {
            const std::size_t row = (w * 977) % kRows;
            if (!rows.wait_made(row)) ++wrong;
            for (std::size_t r = 0; r <= row; ++r) {
                if (picture[r] != contents(r, 2)) ++wrong;
            }
        });
    }
    for (std::size_t r = 0; r < kRows; ++r) {
        picture[r] = contents(r, 2);
        rows.made_up_to(r + 1);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(rows.is_made(kRows - 1));
    EXPECT_FALSE(rows.is_taken(0));
}

TEST(OrderedBands, AFailureEndsEveryWaitAndEveryTakeAfterIt) {
    struct Case {
        std::string name;
        // Fails the work while threads wait for bands 5 .. 12 to be made and for 3 to be taken.
        std::function<void(OrderedBands&)> fault;
        std::string text;
    };
    const std::vector<Case> cases{
        {"fail", [](OrderedBands& b) { b.fail("disk full"); }, "disk full"},
        {"a take fails",
         [](OrderedBands& b) {
             (void)b.put(0, [](std::size_t) -> Status { return velmora::fail("sink broke"); });
         },
         "sink broke"},
        {"a take throws",
         [](OrderedBands& b) {
             EXPECT_THROW((void)b.put(0, [](std::size_t) -> Status { throw std::runtime_error("take threw"); }),
                          std::runtime_error);
         },
         "take threw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrderedBands bands(16);
        std::atomic<int> woken_true{0}, done{0};
        std::vector<std::thread> waiters;
        for (std::size_t b = 5; b <= 12; ++b) {
            waiters.emplace_back([&, b] {
                if (bands.wait_made(b)) ++woken_true;
                ++done;
            });
        }
        waiters.emplace_back([&] {
            if (bands.wait_taken(3)) ++woken_true;
            ++done;
        });
        bands.made(7);  // one of them gets its band first
        c.fault(bands);
        for (auto& t : waiters) t.join();
        EXPECT_EQ(done.load(), 9);
        EXPECT_EQ(woken_true.load(), 1);
        // Later failures do not replace the first, and nothing more is taken.
        bands.fail("later");
        bool took = false;
        const Status put = bands.put(1, [&](std::size_t) -> Status {
            took = true;
            return {};
        });
        ASSERT_FALSE(put.has_value());
        EXPECT_EQ(put.error(), c.text);
        EXPECT_EQ(bands.status().error(), c.text);
        EXPECT_FALSE(took);
        EXPECT_EQ(bands.taken_in_order(), 0u);
    }
}

// The take of band 0 fails while other threads put theirs: they return the failure and none of
// them takes a band after it.
TEST(OrderedBands, ConcurrentPutsAfterAFailedTakeTakeNothing) {
    Scheduler scheduler(15);
    OrderedBands bands(400);
    std::atomic<int> takes{0};
    std::atomic<int> failures{0};
    const Status ran = scheduler.run(400, [&](std::size_t i, unsigned) {
        const Status put = bands.put(i, [&](std::size_t k) -> Status {
            ++takes;
            if (k == 0) return velmora::fail("first band broke");
            return {};
        });
        if (!put) {
            EXPECT_EQ(put.error(), "first band broke");
            ++failures;
        }
    });
    ASSERT_TRUE(ran.has_value());
    EXPECT_EQ(takes.load(), 1);
    EXPECT_GE(failures.load(), 1);
    EXPECT_EQ(bands.taken_in_order(), 0u);
}

}  // namespace
}  // namespace velmora::platform
