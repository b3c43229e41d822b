#include "image/decoding_image.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "image/decoder.h"
#include "image/file_format.h"

namespace velmora::image {

struct DecodingImage::State final : detail::RowProgress {
    // A thread asleep until `rows` rows are decoded. Each has a condition variable of its own,
    // woken once: a broadcast to all would make the decoder wait for the threads it woke before
    // (glibc's condition variable does that), and the decode is what everyone waits for.
    struct Waiter {
        std::uint32_t rows;
        std::condition_variable woken;
        bool signalled = false;  // guarded by mutex
    };

    std::vector<std::uint8_t> bytes;
    RasterImage image;
    Status outcome;
    std::mutex mutex;
    std::vector<Waiter*> waiters;  // guarded by mutex
    std::atomic<std::uint32_t> rows{0};  // decoded so far
    // The fewest rows a sleeping waiter needs; the decoder takes the lock only when it gets
    // there, not for every row.
    std::atomic<std::uint32_t> wake_at{kNobody};
    bool ended = false;  // guarded by mutex
    std::atomic<bool> stop{false};
    std::thread thread;

    static constexpr std::uint32_t kNobody = 0xFFFF'FFFFu;

    // Wakes the waiters that have their rows (all once the decode has ended). Under the lock.
    void wake(std::uint32_t done) {
        std::uint32_t next = kNobody;
        std::erase_if(waiters, [&](Waiter* w) {
            if (ended || w->rows <= done) {
                w->signalled = true;
                w->woken.notify_one();
                return true;
            }
            next = std::min(next, w->rows);
            return false;
        });
        wake_at.store(next, std::memory_order_relaxed);
    }

    bool rows_done(std::uint32_t done) override {
        // Both sides store, then load the other's atomic (sequentially consistent): either the
        // waiter sees the rows or the decoder sees the waiter.
        rows.store(done);
        if (done >= wake_at.load()) {
            const std::lock_guard lock(mutex);
            wake(done);
        }
        return !stop.load(std::memory_order_relaxed);
    }

    void run() {
        detail::DecodeBudget budget;
        Status done;
        try {
            done = detail::decode_jpeg_into(bytes, budget, image, this);
        } catch (const std::bad_alloc&) {
            done = detail::memory_limit();
        } catch (const std::exception& e) {
            done = detail::format_error(FileFormat::Jpeg, e.what());
        }
        const std::lock_guard lock(mutex);
        outcome = std::move(done);
        ended = true;
        wake(rows.load());
    }
};

DecodingImage::DecodingImage(std::unique_ptr<State> state) : state_(std::move(state)) {}

DecodingImage::~DecodingImage() {
    state_->stop = true;
    if (state_->thread.joinable()) state_->thread.join();
}

std::unique_ptr<DecodingImage> DecodingImage::start(std::vector<std::uint8_t>&& bytes) {
    if (guess_format(std::span<const std::uint8_t>(bytes).first(std::min<std::size_t>(bytes.size(), 16))) !=
        FileFormat::Jpeg) {
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->bytes = std::move(bytes);
    try {
        state->thread = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error&) {
        bytes = std::move(state->bytes);
        return nullptr;
    }
    return std::unique_ptr<DecodingImage>(new DecodingImage(std::move(state)));
}

const RasterImage* DecodingImage::wait_rows(std::uint32_t rows) {
    State& s = *state_;
    if (s.rows.load(std::memory_order_acquire) >= rows) return &s.image;
    std::unique_lock lock(s.mutex);
    if (!s.ended) {
        State::Waiter me{rows, {}};
        s.waiters.push_back(&me);
        // Stored under the lock, which the decoder takes to wake the waiters: no wake is missed.
        if (rows < s.wake_at.load()) s.wake_at.store(rows);
        if (s.rows.load() >= rows) {
            std::erase(s.waiters, &me);
        } else {
            me.woken.wait(lock, [&] { return me.signalled; });
        }
    }
    if (s.rows.load(std::memory_order_acquire) >= rows) return &s.image;
    return s.outcome ? &s.image : nullptr;
}

Result<RasterImage> DecodingImage::finish() {
    State& s = *state_;
    if (s.thread.joinable()) s.thread.join();
    VELMORA_TRY(s.outcome);
    return std::move(s.image);
}

}  // namespace velmora::image
