#pragma once
// The one hand-off of bands between threads: bands 0 .. count-1 of one piece of work (rows of a
// picture, pieces of a file) are made on any thread, in any order, and taken in order, with a
// bounded look-ahead.
//
// What it promises:
// - What a thread wrote before made(i) (taken(i)) is seen by a thread to which wait_made(i)
//   (wait_taken(i)) returned true, and by the take(i) of put().
// - put(i, take): band i is made, and then take(k) is called exactly once for every band k, in the
//   order k = 0, 1, 2, ..., one call at a time, each after band k is made. It is called by the
//   thread whose put() finds band k the next one made, or by the one taking already; no thread
//   waits for another's take. A band is taken (wait_taken) when its take has returned.
// - Look-ahead: a maker that waits for wait_taken(i - ahead) before it makes band i holds at most
//   `ahead` bands made and not yet taken.
// - fail(why): the first failure is kept; every wait ends (false unless its band got there first),
//   no take begins after it, and every put() from then on returns it.
// - No wake-up is lost. made(), made_up_to() and taken() take the lock only when a thread sleeps
//   for a band at or past theirs; each sleeper is woken on its own, so a maker never waits for the
//   threads it wakes.
// Freedom from deadlock is the callers': a band waited for must be made by a thread that does not
// itself wait, directly or not, for the waiter (see the scheduler's order of indices).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/result.h"

namespace velmora::platform {

class OrderedBands {
public:
    explicit OrderedBands(std::size_t count);
    OrderedBands(const OrderedBands&) = delete;
    OrderedBands& operator=(const OrderedBands&) = delete;

    std::size_t count() const { return count_; }

    // Band i is made; at most once per band.
    void made(std::size_t i);
    // Bands [0, n) are made, for a maker that goes from first to last; n never goes down.
    void made_up_to(std::size_t n);
    // Band i is taken, by a caller that takes bands itself instead of through put().
    void taken(std::size_t i);

    bool is_made(std::size_t i) const;
    bool is_taken(std::size_t i) const;
    // Wait until band i is made (taken): true, or false once the work failed first.
    bool wait_made(std::size_t i);
    bool wait_taken(std::size_t i);

    // Marks band i made and takes the bands that are next in order, see above. take(k) returns a
    // Status; a failure fails the work. Returns the work's status.
    template <class Take>
    Status put(std::size_t i, const Take& take);
    // Bands put() has taken so far.
    std::size_t taken_in_order() const;

    void fail(std::string why = {});
    bool failed() const { return failed_.load(); }
    Status status() const;

private:
    static constexpr std::uint8_t kMade = 1, kTaken = 2;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);

    struct Sleeper {
        std::size_t band;
        std::uint8_t state;
        std::condition_variable woken;
        bool signalled = false;  // guarded by mutex_
    };

    bool has(std::size_t i, std::uint8_t state) const;
    void set(std::size_t i, std::uint8_t state);
    bool wait(std::size_t i, std::uint8_t state);
    void wake_ready();               // with mutex_ held
    void fail_held(std::string why);  // with mutex_ held
    void after_take(std::size_t k);   // with mutex_ held
    Status status_held() const;       // with mutex_ held

    const std::size_t count_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
    std::atomic<std::size_t> made_prefix_{0};
    std::atomic<bool> failed_{false};
    // The least band a sleeper waits for: a change below it wakes nobody and skips the lock.
    std::atomic<std::size_t> awaited_{kNobody};
    mutable std::mutex mutex_;
    std::vector<Sleeper*> sleepers_;  // guarded by mutex_
    std::string error_;               // guarded by mutex_
    std::size_t next_ = 0;            // guarded by mutex_: the next band put() takes
    bool taking_ = false;             // guarded by mutex_: a thread is taking for put()
};

template <class Take>
Status OrderedBands::put(std::size_t i, const Take& take) {
    made(i);
    std::unique_lock lock(mutex_);
    if (taking_) return status_held();
    taking_ = true;
    // A band made after this loop last looked sees taking_ false once it gets the lock.
    while (!failed() && next_ < count_ && is_made(next_)) {
        const std::size_t k = next_;
        lock.unlock();
        Status took;
        try {
            took = take(k);
        } catch (...) {
            lock.lock();
            taking_ = false;
            fail_held(current_exception_text());
            throw;
        }
        lock.lock();
        if (!took) {
            fail_held(std::move(took.error()));
            break;
        }
        after_take(k);
    }
    taking_ = false;
    return status_held();
}

}  // namespace velmora::platform
