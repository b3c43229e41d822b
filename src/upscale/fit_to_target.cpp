#include "upscale/fit_to_target.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "image/resample.h"
#include "image/resample_plan.h"
#include "platform/memory.h"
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

// Blackens everything of the canvas outside the w x h picture at (x0, y0).
Status clear_outside(RasterImage& canvas, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
    constexpr std::uint32_t kRows = 32;
    const std::size_t pixel = image::bytes_per_pixel(canvas.layout());
    const std::size_t bands = (std::size_t{canvas.height()} + kRows - 1) / kRows;
    return platform::parallel_for(bands, [&](std::size_t band, unsigned) {
        const auto begin = static_cast<std::uint32_t>(band * kRows);
        const std::uint32_t end = std::min(canvas.height(), begin + kRows);
        for (std::uint32_t y = begin; y < end; ++y) {
            std::uint8_t* row = canvas.row(y);
            if (y < y0 || y - y0 >= h) {
                std::memset(row, 0, canvas.row_bytes());
                continue;
            }
            std::memset(row, 0, std::size_t{x0} * pixel);
            const std::size_t right = std::size_t{x0} + w;
            std::memset(row + right * pixel, 0, (canvas.width() - right) * pixel);
        }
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
        if (auto done = resample_window(rgb8, p.sw, p.sh, p.window.x, p.window.y, out.width(), out.height(), out.data(),
                                        out.row_bytes());
            !done) {
            return fail(std::move(done.error()));
        }
        return out;
    }
    if (rgb8.empty()) return RasterImage(p.out_w, p.out_h, rgb8.layout());
    // Fresh memory is first touched by the threads that fill it: the picture by the resampling, the
    // black borders below.
    RasterImage canvas(p.out_w, p.out_h, rgb8.layout(), RasterImage::Init::uninitialized);
    platform::advise_large_pages(canvas.data(), canvas.size_bytes());
    const std::size_t pixel = image::bytes_per_pixel(rgb8.layout());
    std::uint8_t* at = canvas.data() + std::size_t{p.y} * canvas.row_bytes() + std::size_t{p.x} * pixel;
    if (auto done = resample_window(rgb8, p.sw, p.sh, p.window.x, p.window.y, p.window.width, p.window.height, at,
                                    canvas.row_bytes());
        !done) {
        return fail(std::move(done.error()));
    }
    if (auto done = clear_outside(canvas, p.x, p.y, p.window.width, p.window.height); !done) {
        return fail(std::move(done.error()));
    }
    return canvas;
}

// Decodes the next bands of `reader` until the window holds the picture's rows up to `need_hi`
// (rows from `held_from` on sit at the window's top); bands in parallel.
Status read_rows_until(image::PngBandReader& reader, RasterImage& window, std::uint32_t held_from,
                       std::size_t& next_band, std::uint32_t need_hi) {
    std::vector<std::size_t> bands;
    while (next_band < reader.band_count() && reader.band_first_row(next_band) < need_hi) {
        if (reader.band_first_row(next_band) - held_from + reader.band_rows(next_band) > window.height()) {
            return fail("window too small");
        }
        VELMORA_TRY(reader.next_band());
        bands.push_back(next_band++);
    }
    std::mutex failing;
    Status failed;
    VELMORA_TRY(platform::parallel_for(bands.size(), [&](std::size_t k, unsigned) {
        const std::size_t i = bands[k];
        if (auto s = reader.decode_band(i, window.row(reader.band_first_row(i) - held_from), window.row_bytes()); !s) {
            const std::lock_guard lock(failing);
            if (failed) failed = std::move(s);
        }
    }));
    return failed;
}

Result<RasterImage> fit_streamed(image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode) {
    const std::uint32_t w = reader.width(), h = reader.height();
    const auto at = place(w, h, target, mode);
    if (!at || (at->sw == w && at->sh == h)) return fail("kept size");
    const image::PixelWindow& win = at->window;
    const image::AxisTaps rows =
        image::axis_taps(h, at->sh, image::ResampleKernel::triangle, win.y, win.y + win.height);
    const image::AxisTaps cols = image::axis_taps(w, at->sw, image::ResampleKernel::triangle, win.x, win.x + win.width);

    // Strips of output rows, a band of rows for every thread; the most source rows one reads
    // sizes the window, with room for the bands that reach past it.
    constexpr std::uint32_t kRows = 16;
    const unsigned threads = platform::parallel_width(std::max<std::uint32_t>(1, win.height / kRows));
    const std::uint32_t strip = kRows * threads;
    auto need = [&](std::uint32_t o0, std::uint32_t o1) {
        std::uint32_t lo = rows.first[o0], hi = 0;
        for (std::uint32_t o = o0; o < o1; ++o) {
            lo = std::min(lo, rows.first[o]);
            hi = std::max(hi, rows.first[o] + rows.count[o]);
        }
        return std::pair{lo, hi};
    };
    std::uint32_t most = 0;
    for (std::uint32_t o0 = 0; o0 < win.height; o0 += strip) {
        const auto [lo, hi] = need(o0, std::min(win.height, o0 + strip));
        most = std::max(most, hi - lo);
    }
    const std::uint32_t band = reader.band_count() > 0 ? reader.band_rows(0) : 1;
    RasterImage window(w, std::min(h, most + 2 * band), image::PixelLayout::Rgb8, RasterImage::Init::uninitialized);
    RasterImage canvas(at->out_w, at->out_h, image::PixelLayout::Rgb8, RasterImage::Init::uninitialized);
    platform::advise_large_pages(canvas.data(), canvas.size_bytes());
    std::uint8_t* dst = canvas.row(at->y) + std::size_t{at->x} * 3;

    std::uint32_t held_from = 0, decoded_to = 0;
    std::size_t next_band = 0;
    // Reads (and so checks) the bands wholly before row `row`, a window full at a time.
    auto pass_bands_before = [&](std::uint32_t row) -> Status {
        // The first row of the band that holds `row` (h when it is past the last band).
        const std::size_t j = row / band;
        const std::uint32_t cap = j >= reader.band_count() || reader.band_first_row(j) + reader.band_rows(j) <= row
                                      ? h
                                      : reader.band_first_row(j);
        while (next_band < reader.band_count() &&
               reader.band_first_row(next_band) + reader.band_rows(next_band) <= row) {
            held_from = reader.band_first_row(next_band);
            const std::uint32_t upto = std::min(cap, held_from + (window.height() / band) * band);
            if (auto read = read_rows_until(reader, window, held_from, next_band, upto); !read) return read;
        }
        held_from = decoded_to = next_band < reader.band_count() ? reader.band_first_row(next_band) : h;
        return {};
    };
    for (std::uint32_t o0 = 0; o0 < win.height; o0 += strip) {
        const std::uint32_t o1 = std::min(win.height, o0 + strip);
        const auto [lo, hi] = need(o0, o1);
        if (lo >= decoded_to) {
            if (auto passed = pass_bands_before(lo); !passed) return fail(std::move(passed.error()));
        } else if (lo > held_from) {
            // Keeps the rows still read, moved to the window's top.
            const std::uint32_t keep_from = std::min(lo, decoded_to);
            if (decoded_to > keep_from) {
                std::memmove(window.row(0), window.row(keep_from - held_from),
                             std::size_t{decoded_to - keep_from} * window.row_bytes());
            }
            held_from = keep_from;
        }
        if (auto read = read_rows_until(reader, window, held_from, next_band, hi); !read)
            return fail(std::move(read.error()));
        decoded_to = next_band < reader.band_count() ? reader.band_first_row(next_band) : h;
        const image::RowResampler resampler({&window, 0, 0, w, h, held_from}, rows, cols);
        const std::size_t pieces = (o1 - o0 + kRows - 1) / kRows;
        if (auto done = image::for_each_item(pieces, 0,
                                             [&](std::size_t k, std::vector<float>& scratch) {
                                                 const std::uint32_t r0 = o0 + static_cast<std::uint32_t>(k) * kRows;
                                                 const std::uint32_t r1 = std::min(o1, r0 + kRows);
                                                 resampler.run(r0, r1, dst + std::size_t{r0} * canvas.row_bytes(),
                                                               canvas.row_bytes(), scratch);
                                             });
            !done) {
            return fail(std::move(done.error()));
        }
    }
    // The rows no output reads are read all the same: the whole file holds up, or nothing is made.
    if (auto passed = pass_bands_before(h); !passed) return fail(std::move(passed.error()));
    if (auto checked = reader.finish(); !checked) return fail(std::move(checked.error()));
    if (at->borders) {
        if (auto done = clear_outside(canvas, at->x, at->y, win.width, win.height); !done)
            return fail(std::move(done.error()));
    }
    return canvas;
}

}  // namespace

Result<RasterImage> fit_png_file(image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode) {
    try {
        return fit_streamed(reader, target, mode);
    } catch (...) {
        return fail(current_exception_text());
    }
}

Result<RasterImage> fit_to_target(RasterImage rgb8, std::uint32_t target, wire::FitMode mode) {
    try {
        return fit_into(std::move(rgb8), target, mode);
    } catch (...) {
        return fail(current_exception_text());
    }
}

}  // namespace velmora::upscale
