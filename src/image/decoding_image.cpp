#include "image/decoding_image.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "base/failure.h"
#include "image/decoder.h"
#include "image/file_format.h"

namespace velmora::image {

struct DecodingImage::State final : detail::RowProgress {
    std::vector<std::uint8_t> bytes;
    RasterImage image;
    Status outcome;
    std::mutex mutex;
    std::condition_variable advanced;
    std::uint32_t rows = 0;  // guarded by mutex, as is ended
    bool ended = false;
    std::atomic<bool> stop{false};
    std::thread thread;

    // Waiters are woken a few rows at a time, and at the end.
    static constexpr std::uint32_t kRowsPerWake = 8;

    bool rows_done(std::uint32_t done) override {
        if (done % kRowsPerWake == 0 || done == image.height()) {
            {
                const std::lock_guard lock(mutex);
                rows = done;
            }
            advanced.notify_all();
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
        {
            const std::lock_guard lock(mutex);
            outcome = std::move(done);
            ended = true;
        }
        advanced.notify_all();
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
    std::unique_lock lock(s.mutex);
    s.advanced.wait(lock, [&] { return s.ended || s.rows >= rows; });
    if (s.rows >= rows || (s.ended && s.outcome)) return &s.image;
    return nullptr;
}

Result<RasterImage> DecodingImage::finish() {
    State& s = *state_;
    if (s.thread.joinable()) s.thread.join();
    VELMORA_TRY(s.outcome);
    return std::move(s.image);
}

}  // namespace velmora::image
