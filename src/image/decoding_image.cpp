/*
 * Decodes a JPEG on its own thread while callers wait for finished rows. The thread writes the
 * image and announces progress through the shared row tracker, which also carries failure and the
 * stop request. The final outcome is read only after the thread is joined.
 */
#include "image/decoding_image.h"

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "image/decoder.h"
#include "image/file_format.h"
#include "platform/ordered_bands.h"

namespace velmora::image {

struct DecodingImage::State final : detail::RowProgress {
    // The most rows a JPEG has: its height is 16 bits.
    static constexpr std::size_t kMaxRows = 0xFFFF;

    std::vector<std::uint8_t> bytes;
    RasterImage image;
    Status outcome;
    // A row is made once decoded; all are once the decode has ended well. A failure, or the
    // destructor stopping the decode, fails it.
    platform::OrderedBands rows{kMaxRows};
    std::thread thread;

    // Returns false once the rows have been failed, which is how the destructor's stop reaches the
    // decoder.
    bool rows_done(std::uint32_t done) override {
        rows.made_up_to(done);
        return !rows.failed();
    }

    void run() {
        detail::DecodeBudget budget;
        Status done;
        // An exception leaving the thread's function would end the process, so it becomes an error
        // here.
        try {
            done = detail::decode_jpeg_into(bytes, budget, image, this);
        } catch (const std::bad_alloc&) {
            done = detail::memory_limit();
        } catch (const std::exception& e) {
            done = detail::format_error(FileFormat::Jpeg, e.what());
        }
        if (done) {
            // Marks the maximum rather than the real height, so a wait for rows beyond the picture
            // also ends.
            rows.made_up_to(kMaxRows);
        } else {
            rows.fail(done.error());
        }
        outcome = std::move(done);
    }
};

DecodingImage::DecodingImage(std::unique_ptr<State> state) : state_(std::move(state)) {}

DecodingImage::~DecodingImage() {
    // Must come before the join, which would otherwise last until the whole decode is done.
    state_->rows.fail("stopped");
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
        // The thread keeps a raw pointer; the state stays at its heap address when its unique_ptr
        // moves below.
        state->thread = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error&) {
        bytes = std::move(state->bytes);
        return nullptr;
    }
    return std::unique_ptr<DecodingImage>(new DecodingImage(std::move(state)));
}

const RasterImage* DecodingImage::wait_rows(std::uint32_t rows) {
    State& s = *state_;
    // Turns a count into a last index: 10 rows wait for index 9. Zero is handled first because
    // subtracting would wrap.
    if (rows == 0 || s.rows.wait_made(std::min<std::size_t>(rows, State::kMaxRows) - 1)) return &s.image;
    return nullptr;
}

Result<RasterImage> DecodingImage::finish() {
    State& s = *state_;
    // The join makes outcome and image safe to read. The image is then moved out, so finish with
    // pointers from wait_rows beforehand.
    if (s.thread.joinable()) s.thread.join();
    VELMORA_TRY(s.outcome);
    return std::move(s.image);
}

}  // namespace velmora::image
