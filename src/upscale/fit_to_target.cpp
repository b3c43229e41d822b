#include "upscale/fit_to_target.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "image/resample.h"
#include "image/resample_plan.h"
#include "platform/memory.h"
#include "platform/ordered_bands.h"
#include "platform/scheduler.h"

namespace velmora::upscale {
namespace {

using image::RasterImage;

// Truncation of a single-precision product to uint32, saturating at both ends; 0 becomes 1.
std::uint32_t scaled_side(std::uint32_t side, float s) {
    const float v = static_cast<float>(side) * s;
    std::uint32_t out = 0;
    if (!(v > 0.0f)) {
        out = 0;  // negative or NaN
    } else if (v > 4294967040.0f) {
        out = 0xFFFF'FFFFu;
    } else {
        out = static_cast<std::uint32_t>(v);
    }
    return out == 0 ? 1 : out;
}

// The window [x0, x0 + width) x [y0, y0 + height) of the out_w x out_h triangle resampling.
Status resample_window(const RasterImage& source, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t x0,
                       std::uint32_t y0, std::uint32_t width, std::uint32_t height, std::uint8_t* dst,
                       std::size_t stride) {
    return image::resample_into(source, out_w, out_h, {x0, y0, width, height}, dst, stride,
                                image::ResampleKernel::triangle);
}

// Blackens row y of a `width`-pixel result everywhere outside the w x h picture at (x0, y0).
void clear_row_outside(std::uint8_t* row, std::uint32_t y, std::uint32_t width, std::size_t pixel, std::uint32_t x0,
                       std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    if (y < y0 || y - y0 >= h) {
        std::memset(row, 0, std::size_t{width} * pixel);
        return;
    }
    std::memset(row, 0, std::size_t{x0} * pixel);
    const std::size_t right = std::size_t{x0} + w;
    std::memset(row + right * pixel, 0, (width - right) * pixel);
}

// Blackens everything of the canvas outside the w x h picture at (x0, y0).
Status clear_outside(RasterImage& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    constexpr std::uint32_t kRows = 32;
    const std::size_t pixel = image::bytes_per_pixel(canvas.layout());
    const std::size_t bands = (std::size_t{canvas.height()} + kRows - 1) / kRows;
    return platform::parallel_for(bands, [&](std::size_t band, unsigned) {
        const auto begin = static_cast<std::uint32_t>(band * kRows);
        const std::uint32_t end = std::min(canvas.height(), begin + kRows);
        for (std::uint32_t y = begin; y < end; ++y)
            clear_row_outside(canvas.row(y), y, canvas.width(), pixel, x0, y0, w, h);
    });
}

// Where the resampled picture goes: the window of its sw x sh resampling that is kept, at (x, y)
// of an out_w x out_h result; with `borders`, everything else of it is black.
struct Placement {
    std::uint32_t out_w = 0, out_h = 0;
    std::uint32_t sw = 0, sh = 0;
    image::PixelWindow window;
    std::uint32_t x = 0, y = 0;
    bool borders = false;
};

// Where fit_into puts the picture; none for FitMode::none.
std::optional<Placement> place(std::uint32_t w, std::uint32_t h, std::uint32_t target, wire::FitMode mode) {
    switch (mode) {
        case wire::FitMode::none: return std::nullopt;
        case wire::FitMode::stretch:
            return Placement{target, target, target, target, {0, 0, target, target}, 0, 0, false};
        case wire::FitMode::fill_black: {
            const float s = static_cast<float>(target) / static_cast<float>(std::max(w, h));
            const std::uint32_t sw = scaled_side(w, s);
            const std::uint32_t sh = scaled_side(h, s);
            const std::uint32_t x0 = sw < target ? (target - sw) / 2 : 0;
            const std::uint32_t y0 = sh < target ? (target - sh) / 2 : 0;
            return Placement{target, target, sw, sh, {0, 0, std::min(sw, target), std::min(sh, target)}, x0, y0, true};
        }
        case wire::FitMode::crop_center: {
            const float s = static_cast<float>(target) / static_cast<float>(std::min(w, h));
            const std::uint32_t sw = scaled_side(w, s);
            const std::uint32_t sh = scaled_side(h, s);
            const std::uint32_t x0 = sw >= target ? (sw - target) / 2 : 0;
            const std::uint32_t y0 = sh >= target ? (sh - target) / 2 : 0;
            const std::uint32_t ow = std::min(sw, target), oh = std::min(sh, target);
            return Placement{ow, oh, sw, sh, {x0, y0, ow, oh}, 0, 0, false};
        }
    }
    return std::nullopt;
}

Result<RasterImage> fit_into(RasterImage rgb8, std::uint32_t target, wire::FitMode mode) {
    const auto placed = place(rgb8.width(), rgb8.height(), target, mode);
    if (!placed) return rgb8;
    const Placement& p = *placed;
    if (mode == wire::FitMode::stretch) {
        if (rgb8.width() == target && rgb8.height() == target) return rgb8;
        return image::resample(rgb8, target, target, image::ResampleKernel::triangle);
    }
    if (!p.borders) {
        RasterImage out(p.out_w, p.out_h, rgb8.layout(),
                        rgb8.empty() ? RasterImage::Init::zero : RasterImage::Init::uninitialized);
        VELMORA_TRY(resample_window(rgb8, p.sw, p.sh, p.window.x, p.window.y, out.width(), out.height(), out.data(),
                                    out.row_bytes()));
        return out;
    }
    if (rgb8.empty()) return RasterImage(p.out_w, p.out_h, rgb8.layout());
    // Fresh memory is first touched by the threads that fill it: the picture by the resampling, the
    // black borders below.
    RasterImage canvas(p.out_w, p.out_h, rgb8.layout(), RasterImage::Init::uninitialized);
    platform::advise_large_pages(canvas.data(), canvas.size_bytes());
    const std::size_t pixel = image::bytes_per_pixel(rgb8.layout());
    std::uint8_t* at = canvas.data() + std::size_t{p.y} * canvas.row_bytes() + std::size_t{p.x} * pixel;
    VELMORA_TRY(resample_window(rgb8, p.sw, p.sh, p.window.x, p.window.y, p.window.width, p.window.height, at,
                                canvas.row_bytes()));
    VELMORA_TRY(clear_outside(canvas, p.x, p.y, p.window.width, p.window.height));
    return canvas;
}

// The fit of one of our band PNGs, read as it goes. Its work is one sequence, taken in order by
// all threads: each piece of output rows comes right after the decoding of the bands it is the
// first to read. The bands go into a ring of slots; a band's decoding waits for its slot until no
// piece still reads the band before it there, and a piece waits for its bands. Rows no output
// reads are decoded all the same, so that the whole file is checked: each band belongs to the
// first piece after it, or to the last.
// The output rows come in groups, in order, each cut into pieces of at most kRows rows; every
// group ends in an item that waits for its pieces and hands the group on. Every item waits only
// for items before it, which the scheduler begins first (its order of indices), so the fit cannot
// stall on any number of threads, nested or beside other work.
class StreamedFit {
public:
    static constexpr std::uint32_t kRows = 16;  // output rows of a piece, at most

    struct Group {
        std::uint32_t begin, end;  // output rows [begin, end), possibly none
    };

    StreamedFit(image::PngBandReader& reader, const image::AxisTaps& rows, std::uint32_t out_rows,
                const std::vector<Group>& groups, unsigned max_threads)
        : reader_(reader),
          band_(reader.band_rows(0)),
          users_(reader.band_count()),
          pending_(groups.size()),
          order_(reader.band_count() + groups.size()) {
        cut_pieces(groups);
        const Reads reads = order_work(rows, groups.size());
        count_users(groups.size());
        make_ring(reads, out_rows, max_threads);
    }

    std::size_t work_items() const { return work_.size(); }
    const RasterImage& ring() const { return ring_; }
    std::uint32_t ring_rows() const { return ring_rows_; }
    bool failed() const { return order_.failed(); }

    // Work item i: a band decoded (nothing to call); a piece, whose bands are then ready and for
    // which resample(group, first, end) is called; or a group, whose pieces are then done and for
    // which hand_on(group) is called (false fails the fit). False once the fit has failed.
    // Whatever throws fails the fit first, so that no thread waits for work that will not be done.
    template <class Resample, class HandOn>
    bool run(std::size_t i, const Resample& resample, const HandOn& hand_on) {
        try {
            const Item item = work_[i];
            if (item.kind == Item::band) return decode(item.index);
            if (item.kind == Item::group) {
                if (!order_.wait_made(group_band(item.index)) || failed()) return false;
                if (!hand_on(item.index)) {
                    order_.fail();
                    return false;
                }
                return true;
            }
            const Piece& piece = pieces_[item.index];
            for (std::size_t b = first_[item.index]; b <= last_[item.index]; ++b) {
                if (!order_.wait_made(b) || failed()) return false;
            }
            resample(piece.group, piece.begin, piece.end);
            for (std::size_t b = first_[item.index]; b <= last_[item.index]; ++b) {
                if (users_[b].fetch_sub(1) == 1) order_.taken(b);
            }
            if (pending_[piece.group].fetch_sub(1) == 1) order_.made(group_band(piece.group));
            return true;
        } catch (...) {
            order_.fail();
            throw;
        }
    }

private:
    struct Item {
        enum Kind { band, piece, group } kind;
        std::size_t index;  // of the band, piece or group
    };
    struct Piece {
        std::uint32_t begin, end;  // output rows
        std::size_t group;
    };

    // The most bands one piece reads, and the most rows one output row reads.
    struct Reads {
        std::size_t span = 1;
        std::uint32_t reach = 1;
    };

    // Group g's place in the sequence, after the bands: made once its pieces are done.
    std::size_t group_band(std::size_t g) const { return users_.size() + g; }

    void cut_pieces(const std::vector<Group>& groups) {
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (std::uint32_t r = groups[g].begin; r < groups[g].end; r += kRows) {
                pieces_.push_back({r, std::min(groups[g].end, r + kRows), g});
                pending_[g].fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // The bands each piece reads, and the work items: each band before the first piece that
    // reads it, each group after its last piece.
    Reads order_work(const image::AxisTaps& rows, std::size_t group_count) {
        const std::size_t bands = reader_.band_count();
        first_.resize(pieces_.size());
        last_.resize(pieces_.size());
        Reads reads;
        std::size_t next = 0;
        std::size_t k = 0;
        for (std::size_t g = 0; g < group_count; ++g) {
            for (; k < pieces_.size() && pieces_[k].group == g; ++k) {
                const std::uint32_t o0 = pieces_[k].begin, o1 = pieces_[k].end;
                std::uint32_t lo = rows.first[o0], hi = 0;
                for (std::uint32_t o = o0; o < o1; ++o) {
                    lo = std::min(lo, rows.first[o]);
                    hi = std::max(hi, rows.first[o] + rows.count[o]);
                    reads.reach = std::max(reads.reach, rows.count[o]);
                }
                first_[k] = std::min<std::size_t>(lo / band_, next);
                last_[k] = k + 1 == pieces_.size() ? bands - 1 : std::max<std::size_t>((hi - 1) / band_, first_[k]);
                for (std::size_t b = next; b <= last_[k]; ++b) work_.push_back({Item::band, b});
                work_.push_back({Item::piece, k});
                next = std::max(next, last_[k] + 1);
                reads.span = std::max(reads.span, last_[k] - first_[k] + 1);
            }
            work_.push_back({Item::group, g});
        }
        return reads;
    }

    // The pieces that read each band; bands no piece reads are taken and groups without pieces
    // made at once.
    void count_users(std::size_t group_count) {
        const std::size_t bands = reader_.band_count();
        for (std::size_t p = 0; p < pieces_.size(); ++p) {
            for (std::size_t b = first_[p]; b <= last_[p]; ++b) users_[b].fetch_add(1, std::memory_order_relaxed);
        }
        for (std::size_t b = 0; b < bands; ++b) {
            if (users_[b].load(std::memory_order_relaxed) == 0) order_.taken(b);
        }
        for (std::size_t g = 0; g < group_count; ++g) {
            if (pending_[g].load(std::memory_order_relaxed) == 0) order_.made(bands + g);
        }
    }

    // More slots than one piece reads bands, so that a band's decoding never waits for a piece
    // that needs the band itself; beyond that, room for the threads to work ahead.
    void make_ring(const Reads& reads, std::uint32_t out_rows, unsigned max_threads) {
        const std::size_t bands = reader_.band_count();
        const unsigned threads = platform::parallel_width(work_.size(), max_threads);
        const std::size_t ahead =
            (std::size_t{threads} * kRows * reader_.height() / std::max<std::uint32_t>(1, out_rows)) / band_ + 2;
        slots_ = std::min(bands, reads.span + ahead + 1);
        if (slots_ == bands) {
            ring_rows_ = reader_.height();  // every band in a slot of its own: never wraps
        } else {
            ring_rows_ = static_cast<std::uint32_t>(slots_ * band_);
            // Rows a read reaches past the ring's end repeat its first rows.
            tail_ = std::min(ring_rows_, reads.reach);
        }
        ring_ = RasterImage(reader_.width(), ring_rows_ + tail_, image::PixelLayout::Rgb8,
                            RasterImage::Init::uninitialized);
    }

    bool decode(std::size_t b) {
        if (b >= slots_ && !order_.wait_taken(b - slots_)) return false;
        if (failed()) return false;
        Status decoded;
        {
            const std::lock_guard lock(heads_mutex_);
            while (decoded && heads_ <= b) {
                decoded = reader_.next_band();
                if (decoded) ++heads_;
            }
        }
        const std::uint32_t at = static_cast<std::uint32_t>(b % slots_) * band_;
        if (decoded) decoded = reader_.decode_band(b, ring_.row(at), ring_.row_bytes());
        if (!decoded) {
            order_.fail();
            return false;
        }
        if (at < tail_) {
            const std::uint32_t n = std::min(tail_ - at, reader_.band_rows(b));
            std::memcpy(ring_.row(ring_rows_ + at), ring_.row(at), std::size_t{n} * ring_.row_bytes());
        }
        order_.made(b);
        return true;
    }

    image::PngBandReader& reader_;
    const std::uint32_t band_;
    std::vector<Piece> pieces_;
    std::vector<std::size_t> first_, last_;  // per piece: the bands it decodes or reads
    std::vector<Item> work_;
    std::vector<std::atomic<std::uint32_t>> users_;  // per band: pieces not yet done that read it
    std::vector<std::atomic<std::size_t>> pending_;  // per group: pieces not yet done
    // The bands, made once decoded and taken once no piece reads them any more, then the groups.
    platform::OrderedBands order_;
    std::size_t slots_ = 1;
    std::uint32_t ring_rows_ = 0, tail_ = 0;
    RasterImage ring_;
    std::mutex heads_mutex_;
    std::size_t heads_ = 0;  // bands found in the file so far
};

// The placement and the taps of a streamed fit; none when the fit keeps the size.
struct StreamedPlan {
    Placement at;
    image::AxisTaps rows, cols;
};

std::optional<StreamedPlan> plan_streamed(const image::PngBandReader& reader, std::uint32_t target,
                                          wire::FitMode mode) {
    const std::uint32_t w = reader.width(), h = reader.height();
    const auto at = place(w, h, target, mode);
    if (!at || (at->sw == w && at->sh == h) || reader.band_count() == 0) return std::nullopt;
    const image::PixelWindow& win = at->window;
    if (win.width == 0 || win.height == 0) return std::nullopt;
    return StreamedPlan{*at, image::axis_taps(h, at->sh, image::ResampleKernel::triangle, win.y, win.y + win.height),
                        image::axis_taps(w, at->sw, image::ResampleKernel::triangle, win.x, win.x + win.width)};
}

// The picture's rows [at.y, at.y + window height) of the output, grouped by the writer's bands.
template <class Writer>
std::vector<StreamedFit::Group> writer_groups(const Writer& writer, const Placement& at) {
    const std::uint32_t top = at.y, bottom = at.y + at.window.height;
    std::vector<StreamedFit::Group> groups(writer.band_count());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::uint32_t b0 = writer.band_first_row(g), b1 = b0 + writer.band_rows(g);
        groups[g] = {std::clamp(b0, top, bottom) - top, std::clamp(b1, top, bottom) - top};
    }
    return groups;
}

// The writer's bands in memory: each gets a buffer when its first piece comes (borders black),
// and once handed to the writer the buffer serves a later band, for fresh memory is costly to touch.
template <class Writer>
class BandBuffers {
public:
    BandBuffers(const Writer& writer, const Placement& at)
        : writer_(writer),
          at_(at),
          stride_(std::size_t{at.out_w} * 3),
          buffers_(writer.band_count()),
          made_(new std::once_flag[writer.band_count()]) {}

    std::size_t stride() const { return stride_; }

    // Band g's rows; any thread, the first call makes them.
    std::uint8_t* rows(std::size_t g) {
        std::call_once(made_[g], [&] {
            const std::uint32_t b0 = writer_.band_first_row(g), n = writer_.band_rows(g);
            std::unique_ptr<std::uint8_t[]> rows;
            {
                const std::lock_guard lock(spare_mutex_);
                if (!spare_.empty()) {
                    rows = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (!rows) rows = std::make_unique_for_overwrite<std::uint8_t[]>(stride_ * writer_.band_rows(0));
            const image::PixelWindow& win = at_.window;
            for (std::uint32_t r = 0; r < n; ++r) {
                clear_row_outside(rows.get() + stride_ * r, b0 + r, at_.out_w, 3, at_.x, at_.y, win.width, win.height);
            }
            buffers_[g] = std::move(rows);
        });
        return buffers_[g].get();
    }

    // Band g is with the writer: its buffer goes to the bands to come.
    void hand_back(std::size_t g) {
        const std::lock_guard lock(spare_mutex_);
        spare_.push_back(std::move(buffers_[g]));
    }

private:
    const Writer& writer_;
    const Placement& at_;
    const std::size_t stride_;
    std::vector<std::unique_ptr<std::uint8_t[]>> buffers_;
    const std::unique_ptr<std::once_flag[]> made_;
    std::mutex spare_mutex_;
    std::vector<std::unique_ptr<std::uint8_t[]>> spare_;
};

// The fit straight into a band writer (JPEG or PNG): each band goes to the writer once its pieces
// are done.
template <class Writer>
std::expected<void, FitToFileError> fit_streamed_to(image::PngBandReader& reader, const StreamedPlan& plan,
                                                    Writer& writer, const BandProgress& progress,
                                                    unsigned max_threads) {
    const auto reading = [](std::string text) {
        return std::unexpected(FitToFileError{FitFailure::reading, std::move(text)});
    };
    const Placement& at = plan.at;
    const std::size_t band_count = writer.band_count();
    StreamedFit fit(reader, plan.rows, at.window.height, writer_groups(writer, at), max_threads);
    BandBuffers<Writer> buffers(writer, at);
    const std::size_t stride = buffers.stride();
    const image::RowResampler resampler({&fit.ring(), 0, 0, reader.width(), reader.height(), 0, fit.ring_rows()},
                                        plan.rows, plan.cols);
    std::mutex failing;
    std::string write_error;
    std::atomic<std::uint64_t> handed{0};
    const Status done =
        platform::for_each_item(fit.work_items(), max_threads, [&](std::size_t i, std::vector<float>& scratch) {
            fit.run(
                i,
                [&](std::size_t g, std::uint32_t r0, std::uint32_t r1) {
                    std::uint8_t* rows = buffers.rows(g) + (std::size_t{r0} + at.y - writer.band_first_row(g)) * stride;
                    resampler.run(r0, r1, rows + std::size_t{at.x} * 3, stride, scratch);
                },
                [&](std::size_t g) {
                    const Status put = writer.put_band(g, buffers.rows(g), stride);
                    buffers.hand_back(g);
                    if (put) {
                        if (progress) progress(handed.fetch_add(1) + 1, band_count);
                        return true;
                    }
                    const std::lock_guard lock(failing);
                    if (write_error.empty()) write_error = put.error();
                    return false;
                });
        });
    if (!write_error.empty()) return std::unexpected(FitToFileError{FitFailure::writing, std::move(write_error)});
    if (!done) return reading(std::move(done.error()));
    if (fit.failed()) return std::unexpected(FitToFileError{FitFailure::band_not_read, {}});
    if (auto checked = reader.finish(); !checked) return reading(std::move(checked.error()));
    return {};
}

template <class Writer>
class WrittenFit final : public FittedFile {
public:
    WrittenFit(std::unique_ptr<Writer> writer, std::uint32_t width, std::uint32_t height)
        : writer_(std::move(writer)), width_(width), height_(height) {}
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }
    Status close() override { return writer_->close(); }

private:
    std::unique_ptr<Writer> writer_;
    std::uint32_t width_, height_;
};

std::expected<std::unique_ptr<FittedFile>, FitToFileError> fit_streamed_to_file(
    image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode, const std::filesystem::path& path,
    image::OutputFormat format, std::uint8_t quality, const std::atomic<bool>* stop, const BandProgress& progress,
    unsigned max_threads, const image::ImageMetadata* metadata) {
    const auto plan = plan_streamed(reader, target, mode);
    if (!plan) return std::unexpected(FitToFileError{FitFailure::kept_size, {}});
    const Placement& at = plan->at;
    // A file that cannot be begun is left to the usual path, which meets the same failure after the fit.
    const auto written = [&](auto created) -> std::expected<std::unique_ptr<FittedFile>, FitToFileError> {
        if (!created) return std::unexpected(FitToFileError{FitFailure::reading, "file not begun: " + created.error()});
        VELMORA_TRY(fit_streamed_to(reader, *plan, **created, progress, max_threads));
        using Writer = typename std::remove_reference_t<decltype(**created)>;
        return std::make_unique<WrittenFit<Writer>>(std::move(*created), at.out_w, at.out_h);
    };
    if (format == image::OutputFormat::jpg) {
        return written(image::JpegFileWriter::create(path, at.out_w, at.out_h, quality, stop, max_threads, metadata));
    }
    return written(image::PngFileWriter::create(path, at.out_w, at.out_h, image::PixelLayout::Rgb8,
                                                image::FileRole::user, stop, metadata));
}

}  // namespace

std::expected<std::unique_ptr<FittedFile>, FitToFileError> fit_png_file_to(
    image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode, const std::filesystem::path& path,
    image::OutputFormat format, std::uint8_t quality, const std::atomic<bool>* stop, const BandProgress& progress,
    unsigned max_threads, const image::ImageMetadata* metadata) {
    try {
        return fit_streamed_to_file(reader, target, mode, path, format, quality, stop, progress, max_threads,
                                    metadata);
    } catch (...) {
        return std::unexpected(FitToFileError{FitFailure::reading, current_exception_text()});
    }
}

Result<RasterImage> fit_to_target(RasterImage rgb8, std::uint32_t target, wire::FitMode mode) {
    return guarded([&] { return fit_into(std::move(rgb8), target, mode); });
}

}  // namespace velmora::upscale
