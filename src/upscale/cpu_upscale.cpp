#include "upscale/cpu_upscale.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image/convert.h"
#include "image/file_format.h"
#include "image/image_io.h"
#include "image/image_write.h"
#include "image/resample.h"
#include "base/failure.h"
#include "platform/memory.h"
#include "platform/scheduler.h"

namespace velmora::upscale {
namespace {

using image::RasterImage;

// Output rows of one tile handled as one piece of work.
constexpr std::uint32_t kBandRows = 16;

struct Band {
    image::PixelWindow tile;            // source rectangle
    std::uint32_t row_begin = 0, row_end = 0;  // tile output rows
};

// Thrown by a band of a cancelled job: the scheduler then starts no further band.
struct BandsCancelled {};

Result<RasterImage> upscale_tiles(const RasterImage& source, std::uint8_t scale, unsigned max_threads,
                                  std::uint32_t canvas_w, std::uint32_t canvas_h, CanvasAlpha alpha,
                                  JobControl* control) {
    // Every canvas pixel belongs to exactly one band, which clears it before compositing.
    const bool keep = alpha == CanvasAlpha::keep;
    RasterImage canvas(canvas_w, canvas_h, keep ? image::PixelLayout::Rgba8 : image::PixelLayout::Rgb8,
                       RasterImage::Init::uninitialized);
    if (canvas.empty()) return canvas;
    platform::advise_large_pages(canvas.data(), canvas.size_bytes());
    const std::size_t canvas_pixel = image::bytes_per_pixel(canvas.layout());

    const std::uint32_t columns = (source.width() + kCpuTileSize - 1) / kCpuTileSize;
    const std::uint32_t rows = (source.height() + kCpuTileSize - 1) / kCpuTileSize;
    // Bands in canvas memory order (row bands across a tile row), visited spread out.
    std::vector<Band> bands;
    for (std::uint32_t ty = 0; ty < rows; ++ty) {
        const std::uint32_t y = ty * kCpuTileSize;
        const std::uint32_t height = std::min(kCpuTileSize, source.height() - y);
        for (std::uint32_t r = 0; r < height * scale; r += kBandRows) {
            for (std::uint32_t tx = 0; tx < columns; ++tx) {
                const std::uint32_t x = tx * kCpuTileSize;
                bands.push_back({{x, y, std::min(kCpuTileSize, source.width() - x), height}, r,
                                 std::min(height * scale, r + kBandRows)});
            }
        }
    }
    const std::vector<std::size_t> order =
        platform::spread_order(bands.size(), platform::parallel_width(bands.size(), max_threads));

    const image::PixelLayout layout = source.layout();
    std::atomic<std::uint64_t> bands_done{0};
    const auto band_finished = [&] {
        if (control) control->report(Stage::upscale, bands_done.fetch_add(1, std::memory_order_relaxed) + 1, bands.size());
    };
    if (control) control->report(Stage::upscale, 0, bands.size());
    const Status done = platform::parallel_for(bands.size(), [&](std::size_t i, unsigned) {
        if (control && control->cancelled()) throw BandsCancelled{};
        const Band& b = bands[order[i]];
        const image::PixelWindow& t = b.tile;
        const std::uint32_t out_w = t.width * scale;
        const std::uint32_t out_rows = b.row_end - b.row_begin;
        const std::uint32_t x = t.x * scale;
        const std::uint32_t y = t.y * scale + b.row_begin;
        auto at = [&](std::uint32_t r) { return canvas.row(y + r) + std::size_t{x} * canvas_pixel; };
        // Each tile is resampled as a picture of its own; this thread does the band.
        auto resample = [&](std::uint8_t* dst, std::size_t stride) {
            if (auto done = image::resample_into(source, t, out_w, t.height * scale, {0, b.row_begin, out_w, out_rows},
                                                 dst, stride, image::ResampleKernel::lanczos3, 1);
                !done) {
                throw std::runtime_error(done.error());
            }
        };
        if (layout == image::PixelLayout::Rgb8 && !keep) {
            resample(at(0), canvas.row_bytes());
            band_finished();
            return;
        }
        RasterImage band(out_w, out_rows, layout, RasterImage::Init::uninitialized);
        resample(band.data(), band.row_bytes());
        if (layout == image::PixelLayout::Rgb8) {
            // Opaque after conversion (alpha 255), so compositing copies: expand straight into the canvas.
            for (std::uint32_t r = 0; r < out_rows; ++r) image::rgb8_row_to_rgba8(band.row(r), out_w, at(r));
            band_finished();
            return;
        }
        // The band in the canvas's layout. Without alpha every converted pixel is opaque, and
        // compositing an opaque pixel copies it; with alpha the band is composited onto a cleared
        // piece of RGBA canvas of its own.
        RasterImage pixels;
        if (!image::has_alpha(layout)) {
            pixels = keep ? image::convert_to_rgba8(std::move(band)) : image::convert_to_rgb8(std::move(band));
        } else {
            RasterImage piece(out_w, out_rows, image::PixelLayout::Rgba8);
            image::overlay(piece, image::convert_to_rgba8(std::move(band)), 0, 0);
            pixels = keep ? std::move(piece) : image::convert_to_rgb8(std::move(piece));
        }
        for (std::uint32_t r = 0; r < out_rows; ++r) std::memcpy(at(r), pixels.row(r), pixels.row_bytes());
        band_finished();
    }, max_threads);
    if (control && control->cancelled()) return fail(std::string(kCancelledText));
    if (!done) return fail(std::move(done.error()));
    return canvas;
}

}  // namespace

Status check_canvas_size(std::uint32_t width, std::uint32_t height, std::uint8_t scale) {
    const std::uint64_t canvas_w = std::uint64_t{width} * scale;
    const std::uint64_t canvas_h = std::uint64_t{height} * scale;
    if (canvas_w > 0xFFFF'FFFFu || canvas_h > 0xFFFF'FFFFu || canvas_w * canvas_h * 4 > kCpuCanvasLimit) {
        return fail("Bild zu groß: " + std::to_string(canvas_w) + " × " + std::to_string(canvas_h) + " px");
    }
    return {};
}

Result<RasterImage> upscale_on_cpu(const RasterImage& source, std::uint8_t scale, unsigned max_threads,
                                   CanvasAlpha alpha, JobControl* control) {
    if (auto fits = check_canvas_size(source.width(), source.height(), scale); !fits) return fail(std::move(fits.error()));
    const std::uint64_t canvas_w = std::uint64_t{source.width()} * scale;
    const std::uint64_t canvas_h = std::uint64_t{source.height()} * scale;
    try {
        return upscale_tiles(source, scale, max_threads, static_cast<std::uint32_t>(canvas_w),
                             static_cast<std::uint32_t>(canvas_h), alpha, control);
    } catch (...) {
        return fail(current_exception_text());
    }
}

namespace {

Status upscale_file(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                    std::uint8_t scale, image::FileRole role, CanvasAlpha alpha, JobControl* control) {
    std::optional<RasterImage> source;
    {
        auto bytes = image::read_file_bytes(input_path);
        if (!bytes) return fail("Datei lesen fehlgeschlagen: " + bytes.error());
        // Refused from the header, before any pixel is decoded: pixels that cannot fit the
        // allocation limit, then a picture too large to upscale.
        if (const auto dims = image::image_bytes_dimensions(*bytes)) {
            const std::uint64_t least = image::least_bytes_per_pixel(*bytes);
            if (std::uint64_t{dims->width} * dims->height > image::kDecodeAllocationLimit / least) {
                return fail("Bild laden fehlgeschlagen: " + std::string(kMemoryLimitText));
            }
            if (auto fits = check_canvas_size(dims->width, dims->height, scale); !fits) return fits;
        }
        auto decoded = image::decode_image_bytes(*bytes);
        if (!decoded) return fail("Bild laden fehlgeschlagen: " + decoded.error());
        source.emplace(std::move(*decoded));
    }
    if (control && control->cancelled()) return fail(std::string(kCancelledText));
    auto canvas = upscale_on_cpu(*source, scale, 0, alpha, control);
    source.reset();
    if (!canvas) return fail(canvas.error());
    if (control && control->cancelled()) return fail(std::string(kCancelledText));

    const auto extension = image::path_extension(output_path);
    if (!extension) return fail("Speichern fehlgeschlagen: The image format could not be determined");
    const auto format = image::format_from_extension(*extension);
    if (!format) {
        return fail("Speichern fehlgeschlagen: The file extension `." + *extension +
                    "` was not recognized as an image format");
    }
    if (auto written =
            image::write_image_file(*canvas, output_path, *format, role, control ? &control->cancel_flag() : nullptr);
        !written) {
        if (control && control->cancelled()) return fail(std::string(kCancelledText));
        return fail("Speichern fehlgeschlagen: " + written.error());
    }
    return {};
}

}  // namespace

Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   std::uint8_t scale, image::FileRole role, CanvasAlpha alpha, JobControl* control) {
    try {
        return upscale_file(input_path, output_path, scale, role, alpha, control);
    } catch (...) {
        return fail(current_exception_text());
    }
}

}  // namespace velmora::upscale
