#include "upscale/fit_to_target.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/resample.h"
#include "base/failure.h"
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

Result<RasterImage> fit_into(RasterImage rgb8, std::uint32_t target, FitMode mode) {
    const std::uint32_t w = rgb8.width();
    const std::uint32_t h = rgb8.height();
    switch (mode) {
        case FitMode::none:
            return rgb8;
        case FitMode::stretch:
            if (w == target && h == target) return rgb8;
            return image::resample(rgb8, target, target, image::ResampleKernel::triangle);
        case FitMode::fill_black: {
            const float s = static_cast<float>(target) / static_cast<float>(std::max(w, h));
            const std::uint32_t sw = scaled_side(w, s);
            const std::uint32_t sh = scaled_side(h, s);
            const std::uint32_t x0 = sw < target ? (target - sw) / 2 : 0;
            const std::uint32_t y0 = sh < target ? (target - sh) / 2 : 0;
            const std::uint32_t cw = std::min(sw, target);
            const std::uint32_t ch = std::min(sh, target);
            if (rgb8.empty()) return RasterImage(target, target, rgb8.layout());
            // Fresh memory is first touched by the threads that fill it: the picture by the
            // resampling, the black borders below.
            RasterImage canvas(target, target, rgb8.layout(), RasterImage::Init::uninitialized);
            platform::advise_large_pages(canvas.data(), canvas.size_bytes());
            const std::size_t pixel = image::bytes_per_pixel(rgb8.layout());
            if (auto done = resample_window(rgb8, sw, sh, 0, 0, cw, ch,
                                            canvas.data() + std::size_t{y0} * canvas.row_bytes() + std::size_t{x0} * pixel,
                                            canvas.row_bytes());
                !done) {
                return fail(std::move(done.error()));
            }
            if (auto done = clear_outside(canvas, x0, y0, cw, ch); !done) return fail(std::move(done.error()));
            return canvas;
        }
        case FitMode::crop_center: {
            const float s = static_cast<float>(target) / static_cast<float>(std::min(w, h));
            const std::uint32_t sw = scaled_side(w, s);
            const std::uint32_t sh = scaled_side(h, s);
            const std::uint32_t x0 = sw >= target ? (sw - target) / 2 : 0;
            const std::uint32_t y0 = sh >= target ? (sh - target) / 2 : 0;
            RasterImage out(std::min(sw, target), std::min(sh, target), rgb8.layout(),
                            rgb8.empty() ? RasterImage::Init::zero : RasterImage::Init::uninitialized);
            if (auto done = resample_window(rgb8, sw, sh, x0, y0, out.width(), out.height(), out.data(), out.row_bytes());
                !done) {
                return fail(std::move(done.error()));
            }
            return out;
        }
    }
    return rgb8;
}

}  // namespace

Result<RasterImage> fit_to_target(RasterImage rgb8, std::uint32_t target, FitMode mode) {
    try {
        return fit_into(std::move(rgb8), target, mode);
    } catch (...) {
        return fail(current_exception_text());
    }
}

}  // namespace velmora::upscale
