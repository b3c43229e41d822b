#include "platform/ordered_bands.h"

#include <algorithm>

namespace velmora::platform {

// Changers store their band's state and then look at awaited_; sleepers store awaited_ and then
// look at the state (all sequentially consistent): either the sleeper sees the change or the
// changer sees the sleeper, and then wakes it under the lock. Sleepers sleep on condition
// variables: std::atomic::wait loses wake-ups where the C++ library has no futex to build it on
// (MinGW's).

OrderedBands::OrderedBands(std::size_t count)
    : count_(count), state_(std::make_unique<std::atomic<std::uint8_t>[]>(count)) {}

bool OrderedBands::has(std::size_t i, std::uint8_t state) const {
    if (state == kMade && i < made_prefix_.load()) return true;
    return i < count_ && (state_[i].load() & state) != 0;
}

bool OrderedBands::is_made(std::size_t i) const { return has(i, kMade); }
bool OrderedBands::is_taken(std::size_t i) const { return has(i, kTaken); }

void OrderedBands::set(std::size_t i, std::uint8_t state) {
    state_[i].fetch_or(state);
    if (i >= awaited_.load()) {
        const std::lock_guard lock(mutex_);
        wake_ready();
    }
}

void OrderedBands::made(std::size_t i) { set(i, kMade); }
void OrderedBands::taken(std::size_t i) { set(i, kTaken); }

void OrderedBands::made_up_to(std::size_t n) {
    made_prefix_.store(n);
    if (n > awaited_.load()) {
        const std::lock_guard lock(mutex_);
        wake_ready();
    }
}

bool OrderedBands::wait_made(std::size_t i) { return wait(i, kMade); }
bool OrderedBands::wait_taken(std::size_t i) { return wait(i, kTaken); }

bool OrderedBands::wait(std::size_t i, std::uint8_t state) {
    if (has(i, state)) return true;
    std::unique_lock lock(mutex_);
    Sleeper me{i, state, {}};
    sleepers_.push_back(&me);
    if (i < awaited_.load()) awaited_.store(i);
    while (!me.signalled && !has(i, state) && !failed()) me.woken.wait(lock);
    if (!me.signalled) {
        std::erase(sleepers_, &me);
        std::size_t least = kNobody;
        for (const Sleeper* s : sleepers_) least = std::min(least, s->band);
        awaited_.store(least);
    }
    return has(i, state);
}

void OrderedBands::wake_ready() {
    std::size_t least = kNobody;
    std::erase_if(sleepers_, [&](Sleeper* s) {
        if (failed() || has(s->band, s->state)) {
            s->signalled = true;
            s->woken.notify_one();
            return true;
        }
        least = std::min(least, s->band);
        return false;
    });
    awaited_.store(least);
}

void OrderedBands::fail(std::string why) {
    const std::lock_guard lock(mutex_);
    fail_held(std::move(why));
}

void OrderedBands::fail_held(std::string why) {
    if (!failed()) {
        error_ = std::move(why);
        failed_.store(true);
    }
    wake_ready();
}

void OrderedBands::after_take(std::size_t k) {
    ++next_;
    state_[k].fetch_or(kTaken);
    if (k >= awaited_.load()) wake_ready();
}

std::size_t OrderedBands::taken_in_order() const {
    const std::lock_guard lock(mutex_);
    return next_;
}

Status OrderedBands::status() const {
    const std::lock_guard lock(mutex_);
    return status_held();
}

Status OrderedBands::status_held() const {
    if (failed()) return velmora::fail(error_);
    return {};
}

}  // namespace velmora::platform
