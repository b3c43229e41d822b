// PNG: a fast path for the common straight 8/16-bit files (the temporary images of every
// job), which inflates the image data with ISA-L a batch of rows at a time and unfilters
// them straight into the output; everything else, and every file the fast path finds irregular, goes
// through libpng, whose messages then describe what is wrong.
#include <algorithm>
#include <atomic>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <png.h>

#include "image/decoder.h"
#include "image/png/png_format.h"
#include "image/png/png_parallel.h"
#include "image/png/png_unfilter.h"
#include "platform/ordered_bands.h"
#include "platform/scheduler.h"

namespace velmora::image::detail {
namespace {

using png::FastPathMiss;

Result<png::Ihdr> read_header(Bytes bytes) {
    auto h = png::read_ihdr(bytes);
    if (!h) return format_error(FileFormat::Png, h.error());
    return *h;
}

PixelLayout layout_for(const png::Ihdr& h, bool has_trns) {
    const bool wide = h.depth == 16;
    switch (h.colour) {
        case PNG_COLOR_TYPE_GRAY:
            if (has_trns) return wide ? PixelLayout::La16 : PixelLayout::La8;
            return wide ? PixelLayout::L16 : PixelLayout::L8;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return wide ? PixelLayout::La16 : PixelLayout::La8;
        case PNG_COLOR_TYPE_RGB:
            if (has_trns) return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
            return wide ? PixelLayout::Rgb16 : PixelLayout::Rgb8;
        case PNG_COLOR_TYPE_PALETTE: return has_trns ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
        default: return wide ? PixelLayout::Rgba16 : PixelLayout::Rgba8;
    }
}

// ---- fast path -------------------------------------------------------------------------

using FastStatus = std::expected<void, FastPathMiss>;
constexpr auto not_ours = std::unexpected(FastPathMiss::not_ours);
constexpr auto corrupt = std::unexpected(FastPathMiss::corrupt);

// Images from this size on are inflated and unfiltered on two threads.
constexpr std::uint64_t kPipelineMinBytes = 4u << 20;

// The data of the IDAT chunks, walking the chunks up to the end of the image data and checking
// their CRCs.
std::expected<std::vector<Bytes>, FastPathMiss> read_image_data(Bytes bytes) {
    png::ChunkReader chunks(bytes);
    if (const auto first = chunks.next(); !first || !first->crc_ok()) return corrupt;  // the IHDR read_header found
    std::vector<Bytes> idat;
    bool in_idat = false;
    bool ended = false;
    while (const auto chunk = chunks.next()) {
        if (chunk->type == png::kIdat) {
            if (!chunk->crc_ok()) return corrupt;
            idat.push_back(chunk->data);
            in_idat = true;
        } else if (in_idat) {
            ended = true;
            break;
        } else if (chunk->type == png::kTrns || (png::is_critical(chunk->type) && chunk->type != png::kPlte)) {
            return not_ours;  // transparency by colour, a second IHDR, IEND before data, an unknown critical chunk
        }
    }
    // The file may end right after the image data, not within or before it.
    if (!ended && (chunks.truncated() || !in_idat)) return corrupt;
    return idat;
}

// Rows are inflated a batch at a time and unfiltered straight into the image.
struct FastPlan {
    PixelLayout layout;
    std::uint32_t height;
    bool wide;              // 16-bit samples
    std::size_t row_bytes;  // of the image
    std::size_t stride;     // of the inflated rows: the filter type, then the row
    std::uint64_t image_size;
    std::uint32_t batch_rows;
    std::uint32_t batch_count;
    std::uint64_t batch_size;
    UnfilterRowsFn unfilter_rows;

    std::uint32_t rows_of(std::uint32_t i) const { return std::min(batch_rows, height - i * batch_rows); }
    std::size_t inflated_size(std::uint32_t i) const { return std::size_t{rows_of(i)} * stride; }
};

// The batches, and the working memory they take; not_ours when it is more than is left.
std::expected<FastPlan, FastPathMiss> plan_fast_path(const png::Ihdr& h, PixelLayout layout, DecodeBudget& budget) {
    FastPlan plan{};
    plan.layout = layout;
    plan.height = h.height;
    plan.wide = h.depth == 16;
    const unsigned bpp = bytes_per_pixel(layout);
    plan.row_bytes = std::size_t{h.width} * bpp;
    plan.stride = plan.row_bytes + 1;
    plan.image_size = std::uint64_t{h.height} * plan.row_bytes;
    plan.batch_rows =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / plan.stride, 1, h.height));
    plan.batch_size = std::uint64_t{plan.batch_rows} * plan.stride;
    plan.batch_count = (h.height + plan.batch_rows - 1) / plan.batch_rows;
    if (plan.image_size > budget.remaining() ||
        plan.batch_size + plan.row_bytes + sizeof(inflate_state) > budget.working_remaining()) {
        return not_ours;
    }
    plan.unfilter_rows = unfilter_rows_for(bpp);
    if (plan.unfilter_rows == nullptr) return not_ours;
    return plan;
}

// The zlib stream across the IDAT chunks, inflated with ISA-L one window at a time.
class IdatInflater {
public:
    explicit IdatInflater(std::vector<Bytes> idat) : idat_(std::move(idat)), state_(std::make_unique<inflate_state>()) {
        isal_inflate_init(state_.get());
        state_->crc_flag = ISAL_ZLIB;
    }

    // Fills the window; false on bad data or when the stream ends early.
    bool inflate_into(std::uint8_t* out, std::size_t size) {
        state_->next_out = out;
        state_->avail_out = static_cast<std::uint32_t>(size);
        while (state_->avail_out > 0) {
            if (state_->block_state == ISAL_BLOCK_FINISH || !have_input()) return false;
            const std::uint32_t in_before = state_->avail_in, out_before = state_->avail_out;
            if (isal_inflate(state_.get()) < 0) return false;
            if (state_->avail_in == in_before && state_->avail_out == out_before) return false;
        }
        return true;
    }

    // Reads to the end of the stream so that its checksum is verified; false for anything
    // unusual there, which is left to libpng to judge.
    bool finish() {
        std::uint8_t scratch[64];
        while (state_->block_state != ISAL_BLOCK_FINISH) {
            state_->next_out = scratch;
            state_->avail_out = sizeof scratch;
            if (!have_input()) return false;
            const std::uint32_t in_before = state_->avail_in;
            if (isal_inflate(state_.get()) < 0 || state_->avail_out != sizeof scratch) return false;
            if (state_->avail_in == in_before && state_->block_state != ISAL_BLOCK_FINISH) return false;
        }
        return true;
    }

private:
    bool have_input() {
        while (state_->avail_in == 0 && next_chunk_ < idat_.size()) {
            state_->next_in = const_cast<std::uint8_t*>(idat_[next_chunk_].data());
            state_->avail_in = static_cast<std::uint32_t>(idat_[next_chunk_].size());
            ++next_chunk_;
        }
        return state_->avail_in > 0;
    }

    std::vector<Bytes> idat_;
    std::size_t next_chunk_ = 0;
    std::unique_ptr<inflate_state> state_;
};

// Unfilters the inflated batches, in order, into the next rows of the image. 16-bit samples are
// put in the machine's order once the row below no longer needs them.
class BatchUnfilter {
public:
    BatchUnfilter(RasterImage& image, const FastPlan& plan)
        : image_(image), plan_(plan), zero_row_(plan.row_bytes, 0), prev_(zero_row_.data()) {}
    BatchUnfilter(const BatchUnfilter&) = delete;
    BatchUnfilter& operator=(const BatchUnfilter&) = delete;

    bool unfilter(const std::uint8_t* in, std::uint32_t rows) {
        if (!plan_.unfilter_rows(in, plan_.stride, prev_, image_.row(y_), image_.row_bytes(), plan_.row_bytes, rows)) {
            return false;
        }
        if (plan_.wide) {
            for (std::uint32_t r = y_ == 0 ? 1 : 0; r < rows; ++r) swap16(image_.row(y_ + r - 1), plan_.row_bytes);
        }
        y_ += rows;
        prev_ = image_.row(y_ - 1);
        return true;
    }

    // After the last batch: the last row in the machine's order.
    void finish() {
        if (plan_.wide) swap16(image_.row(plan_.height - 1), plan_.row_bytes);
    }

private:
    RasterImage& image_;
    const FastPlan& plan_;
    std::vector<std::uint8_t> zero_row_;
    const std::uint8_t* prev_;
    std::uint32_t y_ = 0;
};

// The buffers the batches pass through from inflating to unfiltering. Serially one serves every
// batch. Pipelined, one part of a two-part scheduler run inflates into a ring of kSlots of them
// while the other unfilters, so that the two stages overlap; the part that starts first inflates.
// When the ring is full before the other part has started (no helper was free), the inflating
// part unfilters too, on its own.
class BatchRing {
public:
    static constexpr std::uint32_t kSlots = 4;

    BatchRing(std::uint32_t batch_count, std::uint64_t batch_size, bool pipelined)
        : count_(batch_count),
          batch_size_(batch_size),
          pipelined_(pipelined),
          buffers_(std::make_unique_for_overwrite<std::uint8_t[]>(batch_size * (pipelined ? kSlots : 1))),
          order_(batch_count) {}
    BatchRing(const BatchRing&) = delete;
    BatchRing& operator=(const BatchRing&) = delete;

    // fill(i, buffer) and then drain(i, buffer) for every batch i, both in order; corrupt when
    // either fails, not_ours when the scheduler could not run the two parts.
    template <class Fill, class Drain>
    FastStatus run(Fill& fill, Drain& drain) {
        if (!pipelined_) {
            for (std::uint32_t i = 0; i < count_; ++i) {
                if (!fill(i, slot(i)) || !drain(i, slot(i))) return corrupt;
            }
            return {};
        }
        const Status ran = platform::parallel_for(2, [&](std::size_t, unsigned) {
            const unsigned role = roles_.fetch_add(1);
            if (role == 0) produce(fill, drain);
            if (role == 1) consume(drain);
        });
        if (!ran) return not_ours;
        if (order_.failed()) return corrupt;
        return {};
    }

private:
    std::uint8_t* slot(std::uint32_t i) const { return buffers_.get() + (pipelined_ ? i % kSlots : 0) * batch_size_; }

    template <class Fill, class Drain>
    void produce(Fill& fill, Drain& drain) {
        for (std::uint32_t i = 0; i < count_; ++i) {
            if (i >= kSlots && !order_.is_taken(i - kSlots)) {
                unsigned alone = 1;
                if (roles_.compare_exchange_strong(alone, 2)) return finish_alone(i, fill, drain);  // nobody came
                if (!order_.wait_taken(i - kSlots)) return;
            }
            if (!fill(i, slot(i))) return order_.fail();
            order_.made(i);
        }
    }

    template <class Drain>
    void consume(Drain& drain) {
        for (std::uint32_t j = 0; j < count_; ++j) {
            if (!order_.wait_made(j)) return;
            if (!drain(j, slot(j))) return order_.fail();
            order_.taken(j);
        }
    }

    // Every batch on one thread, from batch `from` on filled here: the other part never started.
    template <class Fill, class Drain>
    void finish_alone(std::uint32_t from, Fill& fill, Drain& drain) {
        for (std::uint32_t j = 0; j < count_; ++j) {
            if ((j >= from && !fill(j, slot(j))) || !drain(j, slot(j))) return order_.fail();
        }
    }

    const std::uint32_t count_;
    const std::uint64_t batch_size_;
    const bool pipelined_;
    std::unique_ptr<std::uint8_t[]> buffers_;
    platform::OrderedBands order_;  // a batch is made once inflated, taken once unfiltered
    std::atomic<unsigned> roles_{0};
};

// The stages: the layout, the image data, the plan, then the batches through inflating and
// unfiltering, and the end of the stream.
png::FastDecode try_fast_path(Bytes bytes, const png::Ihdr& h, DecodeBudget& budget) {
    const auto layout = png::plain_layout(h);
    if (!layout) return not_ours;
    VELMORA_ASSIGN_OR_RETURN(auto idat, read_image_data(bytes));
    VELMORA_ASSIGN_OR_RETURN(const auto plan, plan_fast_path(h, *layout, budget));

    IdatInflater inflater(std::move(idat));
    RasterImage image(h.width, h.height, plan.layout, RasterImage::Init::uninitialized);
    BatchUnfilter unfilter(image, plan);
    // Large images take the ring's other buffers too.
    const bool pipelined = plan.image_size >= kPipelineMinBytes && plan.batch_count >= 2 * BatchRing::kSlots &&
                           budget.charge_working(plan.batch_size * (BatchRing::kSlots - 1));
    BatchRing ring(plan.batch_count, plan.batch_size, pipelined);
    auto fill = [&](std::uint32_t i, std::uint8_t* batch) {
        return inflater.inflate_into(batch, plan.inflated_size(i));
    };
    auto drain = [&](std::uint32_t i, const std::uint8_t* batch) { return unfilter.unfilter(batch, plan.rows_of(i)); };
    VELMORA_TRY(ring.run(fill, drain));
    unfilter.finish();

    if (!inflater.finish()) return corrupt;
    budget.charge(plan.image_size);
    return image;
}

// ---- libpng path -----------------------------------------------------------------------

struct ReadState {
    Bytes bytes;
    std::size_t pos = 0;
    char message[256] = {};
};

void on_error(png_structp png, png_const_charp message) {
    auto* state = static_cast<ReadState*>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message != nullptr ? message : "unknown error");
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, png_size_t length) {
    auto* state = static_cast<ReadState*>(png_get_io_ptr(png));
    if (state->bytes.size() - state->pos < length) png_error(png, "Read error: file is truncated");
    std::memcpy(out, state->bytes.data() + state->pos, length);
    state->pos += length;
}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Returns false after a libpng error (message in the state). Only plain locals live here,
// since libpng leaves by longjmp.
bool run_libpng(PngReader& r, ReadState& state, DecodeBudget& budget, RasterImage& image, bool& over_limit,
                std::vector<png_bytep>& rows) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &state, on_read);
    png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
    // Text, profiles and the other ancillary chunks play no part in the pixels. libpng would
    // inflate every compressed one, and a few kilobytes can stand for megabytes each.
    static constexpr png_byte kSkipped[] =
        "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
        "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, kSkipped, static_cast<int>(sizeof kSkipped / 5));
    png_read_info(r.png, r.info);

    png::Ihdr h;
    h.width = png_get_image_width(r.png, r.info);
    h.height = png_get_image_height(r.png, r.info);
    h.depth = png_get_bit_depth(r.png, r.info);
    h.colour = png_get_color_type(r.png, r.info);
    const bool has_trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    const PixelLayout layout = layout_for(h, has_trns);

    const std::uint64_t row_bytes = std::uint64_t{h.width} * bytes_per_pixel(layout);
    // libpng keeps two rows of its own besides the output.
    if (!budget.charge_working(2 * row_bytes + std::uint64_t{h.height} * sizeof(png_bytep)) ||
        !budget.charge_pixels(h.width, h.height, bytes_per_pixel(layout))) {
        over_limit = true;
        return false;
    }

    png_set_expand(r.png);
    if (has_trns) png_set_tRNS_to_alpha(r.png);
    if (h.depth == 16 && std::endian::native == std::endian::little) png_set_swap(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (png_get_rowbytes(r.png, r.info) != row_bytes) png_error(r.png, "unexpected row layout");

    image = RasterImage(h.width, h.height, layout, RasterImage::Init::zero);
    rows.resize(h.height);
    for (std::uint32_t y = 0; y < h.height; ++y) rows[y] = image.row(y);
    png_read_image(r.png, rows.data());
    return true;
}

}  // namespace

Result<Dimensions> png_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(const auto h, read_header(bytes));
    return Dimensions{h.width, h.height};
}

Result<RasterImage> decode_png(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto header, read_header(bytes));
    {
        // The output is charged before anything is taken, whichever path decodes it.
        DecodeBudget probe = budget;
        if (!probe.charge_pixels(header.width, header.height, bytes_per_pixel(layout_for(header, false)))) {
            return memory_limit();
        }
    }
    // Our own files, by their band index. Without one (or with one of another version) the file
    // goes on silently; with a corrupt one the data may still be sound, and the paths below read it
    // or word what is wrong with it.
    if (auto indexed = decode_indexed_png(bytes, budget)) return std::move(*indexed);
    // Plain files on one or two threads. A file this path finds corrupt goes to libpng too, whose
    // verdict and words stand.
    if (auto plain = try_fast_path(bytes, header, budget)) return std::move(*plain);

    ReadState state{bytes};
    PngReader reader;
    reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, on_error, on_warning);
    if (reader.png == nullptr) return memory_limit();
    reader.info = png_create_info_struct(reader.png);
    if (reader.info == nullptr) return memory_limit();
    RasterImage image;
    std::vector<png_bytep> rows;
    bool over_limit = false;
    if (!run_libpng(reader, state, budget, image, over_limit, rows)) {
        if (over_limit) return memory_limit();
        return format_error(FileFormat::Png, state.message);
    }
    return image;
}

}  // namespace velmora::image::detail
