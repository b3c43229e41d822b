// PNG: a fast path for the common straight 8/16-bit files (the temporary images of every
// job), which inflates the image data with ISA-L a batch of rows at a time and unfilters
// them straight into the output; everything else, and every file the fast path finds irregular, goes
// through libpng, whose messages then describe what is wrong.
#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <isa-l/igzip_lib.h>
#include <png.h>

#include "image/decoder.h"
#include "image/png/png_format.h"
#include "image/png/png_parallel.h"
#include "image/png/png_unfilter.h"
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

// Images from this size on are inflated and unfiltered on two threads.
constexpr std::uint64_t kPipelineMinBytes = 4u << 20;
constexpr std::uint32_t kSlots = 4;

png::FastDecode try_fast_path(Bytes bytes, const png::Ihdr& h, DecodeBudget& budget) {
    constexpr auto not_ours = std::unexpected(FastPathMiss::not_ours);
    constexpr auto corrupt = std::unexpected(FastPathMiss::corrupt);
    const auto plain = png::plain_layout(h);
    if (!plain) return not_ours;

    // Walk the chunks up to the end of the image data, checking CRCs as we go.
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

    const PixelLayout layout = *plain;
    const unsigned bpp = bytes_per_pixel(layout);
    const std::size_t row_bytes = std::size_t{h.width} * bpp;
    const std::size_t stride = row_bytes + 1;
    const std::uint64_t image_size = std::uint64_t{h.height} * row_bytes;
    // Rows are inflated a batch at a time and unfiltered straight into the image.
    const std::uint32_t batch_rows = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>((std::uint64_t{1} << 20) / stride, 1, h.height));
    const std::uint64_t batch_size = std::uint64_t{batch_rows} * stride;
    if (image_size > budget.remaining() || batch_size + row_bytes + sizeof(inflate_state) > budget.working_remaining()) {
        return not_ours;
    }

    const UnfilterRowsFn unfilter_rows = unfilter_rows_for(bpp);
    if (unfilter_rows == nullptr) return not_ours;
    auto state = std::make_unique<inflate_state>();
    isal_inflate_init(state.get());
    state->crc_flag = ISAL_ZLIB;
    std::size_t next_chunk = 0;
    auto have_input = [&] {
        while (state->avail_in == 0 && next_chunk < idat.size()) {
            state->next_in = const_cast<std::uint8_t*>(idat[next_chunk].data());
            state->avail_in = static_cast<std::uint32_t>(idat[next_chunk].size());
            ++next_chunk;
        }
        return state->avail_in > 0;
    };
    // Fills the output window; false on bad data or when the stream ends early.
    auto inflate_into = [&](std::uint8_t* out, std::size_t size) {
        state->next_out = out;
        state->avail_out = static_cast<std::uint32_t>(size);
        while (state->avail_out > 0) {
            if (state->block_state == ISAL_BLOCK_FINISH || !have_input()) return false;
            const std::uint32_t in_before = state->avail_in, out_before = state->avail_out;
            if (isal_inflate(state.get()) < 0) return false;
            if (state->avail_in == in_before && state->avail_out == out_before) return false;
        }
        return true;
    };

    RasterImage image(h.width, h.height, layout, RasterImage::Init::uninitialized);
    std::vector<std::uint8_t> zero_row(row_bytes, 0);
    const std::uint8_t* prev = zero_row.data();
    std::uint32_t y = 0;
    // Unfilters one inflated batch into the next rows of the image.
    // 16-bit samples are put in the machine's order once the row below no longer needs them.
    auto unfilter_batch = [&](const std::uint8_t* in, std::uint32_t rows) {
        if (!unfilter_rows(in, stride, prev, image.row(y), image.row_bytes(), row_bytes, rows)) return false;
        if (h.depth == 16) {
            for (std::uint32_t r = y == 0 ? 1 : 0; r < rows; ++r) swap16(image.row(y + r - 1), row_bytes);
        }
        y += rows;
        prev = image.row(y - 1);
        return true;
    };
    const std::uint32_t batch_count = (h.height + batch_rows - 1) / batch_rows;
    auto rows_of = [&](std::uint32_t i) { return std::min(batch_rows, h.height - i * batch_rows); };

    // Large images: one part inflates into a ring of batches while another unfilters, so the
    // two stages overlap. Both are one scheduler run of two parts; the part that starts first
    // inflates. When the ring is full before the other part has started (no helper was free),
    // the inflating part unfilters too, on its own.
    const bool pipelined = image_size >= kPipelineMinBytes && batch_count >= 2 * kSlots &&
                           budget.charge_working(batch_size * (kSlots - 1));
    std::unique_ptr<std::uint8_t[]> ring = std::make_unique_for_overwrite<std::uint8_t[]>(batch_size * (pipelined ? kSlots : 1));
    auto slot = [&](std::uint32_t i) { return ring.get() + (pipelined ? i % kSlots : 0) * batch_size; };
    if (!pipelined) {
        for (std::uint32_t i = 0; i < batch_count; ++i) {
            if (!inflate_into(slot(i), std::size_t{rows_of(i)} * stride)) return corrupt;
            if (!unfilter_batch(slot(i), rows_of(i))) return corrupt;
        }
    } else {
        // The hand-off goes through a mutex and a condition variable: std::atomic::wait loses
        // wake-ups where the C++ library has no futex to build it on (MinGW's).
        std::mutex lock;
        std::condition_variable changed;
        std::uint32_t produced = 0, consumed = 0;  // guarded by `lock`
        bool failed = false, abandoned = false;    // guarded by `lock`
        std::atomic<unsigned> roles{0};
        bool unfiltered = true;  // written by whichever part unfilters
        // Everything from batch j on, on one thread: the other part never started, so `produced`
        // is this thread's alone.
        auto finish_alone = [&](std::uint32_t j) {
            for (; j < batch_count; ++j) {
                if (j >= produced) {
                    if (!inflate_into(slot(j), std::size_t{rows_of(j)} * stride)) return false;
                    produced = j + 1;
                }
                if (!unfilter_batch(slot(j), rows_of(j))) return false;
            }
            return true;
        };
        auto produce = [&] {
            for (std::uint32_t i = 0; i < batch_count; ++i) {
                {
                    std::unique_lock held(lock);
                    while (!abandoned && i - consumed >= kSlots) {
                        unsigned alone = 1;
                        if (roles.compare_exchange_strong(alone, 2)) {  // nobody came to unfilter
                            held.unlock();
                            unfiltered = finish_alone(0);
                            return;
                        }
                        changed.wait(held);
                    }
                    if (abandoned) return;
                }
                const bool inflated = inflate_into(slot(i), std::size_t{rows_of(i)} * stride);
                {
                    std::lock_guard held(lock);
                    failed = !inflated;
                    produced = inflated ? i + 1 : batch_count;
                }
                changed.notify_all();
                if (!inflated) return;
            }
        };
        auto consume = [&] {
            bool ok = true;
            for (std::uint32_t j = 0; j < batch_count && ok; ++j) {
                {
                    std::unique_lock held(lock);
                    changed.wait(held, [&] { return produced > j; });
                    ok = !failed;
                }
                ok = ok && unfilter_batch(slot(j), rows_of(j));
                {
                    std::lock_guard held(lock);
                    if (!ok) abandoned = true;
                    consumed = ok ? j + 1 : batch_count;
                }
                changed.notify_all();
            }
            unfiltered = ok;
        };
        const Status ran = platform::parallel_for(2, [&](std::size_t, unsigned) {
            const unsigned role = roles.fetch_add(1);
            if (role == 0) produce();
            if (role == 1) consume();
        });
        if (!ran) return not_ours;
        if (!unfiltered || failed) return corrupt;
    }
    if (h.depth == 16) swap16(image.row(h.height - 1), row_bytes);
    // Read to the end of the stream so that its checksum is verified; anything unusual
    // there is left to libpng to judge.
    std::uint8_t scratch[64];
    while (state->block_state != ISAL_BLOCK_FINISH) {
        state->next_out = scratch;
        state->avail_out = sizeof scratch;
        if (!have_input()) return corrupt;
        const std::uint32_t in_before = state->avail_in;
        if (isal_inflate(state.get()) < 0 || state->avail_out != sizeof scratch) return corrupt;
        if (state->avail_in == in_before && state->block_state != ISAL_BLOCK_FINISH) return corrupt;
    }
    budget.charge(image_size);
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
    static constexpr png_byte kSkipped[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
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
    const auto h = read_header(bytes);
    if (!h) return std::unexpected(h.error());
    return Dimensions{h->width, h->height};
}

Result<RasterImage> decode_png(Bytes bytes, DecodeBudget& budget) {
    const auto header = read_header(bytes);
    if (!header) return std::unexpected(header.error());
    {
        // The output is charged before anything is taken, whichever path decodes it.
        DecodeBudget probe = budget;
        if (!probe.charge_pixels(header->width, header->height,
                                 bytes_per_pixel(layout_for(*header, false)))) {
            return memory_limit();
        }
    }
    // Our own files, by their band index. Without one (or with one of another version) the file
    // goes on silently; with a corrupt one the data may still be sound, and the paths below read it
    // or word what is wrong with it.
    if (auto indexed = decode_indexed_png(bytes, budget)) return std::move(*indexed);
    // Plain files on one or two threads. A file this path finds corrupt goes to libpng too, whose
    // verdict and words stand.
    if (auto plain = try_fast_path(bytes, *header, budget)) return std::move(*plain);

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
