#include "upscale/cpu_upscale.h"

#include <algorithm>
#include <mutex>
#include <cstring>
#include <string>
#include <optional>
#include <vector>

#include "image/convert.h"
#include "image/file_format.h"
#include "image/image_io.h"
#include "image/image_write.h"
#include "image/resample.h"
#include "image/resample_plan.h"
#include "image/resample_simd.h"
#include "base/failure.h"
#include "platform/memory.h"
#include "platform/scheduler.h"

namespace velmora::upscale {
namespace {

using image::AxisTaps;
using image::RasterImage;

// Output rows of one tile handled as one piece of work.
constexpr std::uint32_t kBandRows = 16;

struct Tile {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;  // source rectangle
    std::size_t rows = 0;  // index of the vertical and the horizontal taps
    std::size_t columns = 0;
};

struct Band {
    std::size_t tile = 0;
    std::uint32_t row_begin = 0, row_end = 0;  // tile output rows
};


Result<RasterImage> upscale_tiles(const RasterImage& source, std::uint8_t scale, unsigned max_threads,
                                  std::uint32_t canvas_w, std::uint32_t canvas_h) {
    // Every canvas pixel belongs to exactly one band, which clears it before compositing.
    RasterImage canvas(canvas_w, canvas_h, image::PixelLayout::Rgba8, RasterImage::Init::uninitialized);
    if (canvas.empty()) return canvas;
    platform::advise_large_pages(canvas.data(), canvas.size_bytes());

    const std::uint32_t columns = (source.width() + kCpuTileSize - 1) / kCpuTileSize;
    const std::uint32_t rows = (source.height() + kCpuTileSize - 1) / kCpuTileSize;
    const bool copy = scale == 1;

    // Tiles of equal size share their taps: at most two heights and two widths exist.
    const std::uint32_t lengths[4] = {std::min(kCpuTileSize, source.height()), source.height() - (rows - 1) * kCpuTileSize,
                                      std::min(kCpuTileSize, source.width()), source.width() - (columns - 1) * kCpuTileSize};
    // Each set is made by the first band that needs it, so one pool of threads does all the work.
    AxisTaps taps[4];
    std::once_flag made[4];
    auto taps_for = [&](bool vertical, std::uint32_t n) -> std::size_t {
        const std::size_t at = vertical ? 0 : 2;
        return n == lengths[at] ? at : at + 1;
    };
    auto taps_at = [&](std::size_t i) -> const AxisTaps& {
        std::call_once(made[i], [&] {
            taps[i] = image::axis_taps(lengths[i], lengths[i] * scale, image::ResampleKernel::lanczos3, 0, lengths[i] * scale);
        });
        return taps[i];
    };

    std::vector<Tile> tiles;
    tiles.reserve(std::size_t{columns} * rows);
    for (std::uint32_t ty = 0; ty < rows; ++ty) {
        for (std::uint32_t tx = 0; tx < columns; ++tx) {
            Tile t;
            t.x = tx * kCpuTileSize;
            t.y = ty * kCpuTileSize;
            t.width = std::min(kCpuTileSize, source.width() - t.x);
            t.height = std::min(kCpuTileSize, source.height() - t.y);
            t.rows = taps_for(true, t.height);
            t.columns = taps_for(false, t.width);
            tiles.push_back(t);
        }
    }
    // Bands in canvas memory order (row bands across a tile row), visited spread out.
    std::vector<Band> bands;
    for (std::uint32_t ty = 0; ty < rows; ++ty) {
        const std::uint32_t out_h = tiles[std::size_t{ty} * columns].height * scale;
        for (std::uint32_t r = 0; r < out_h; r += kBandRows) {
            for (std::uint32_t tx = 0; tx < columns; ++tx) {
                bands.push_back({std::size_t{ty} * columns + tx, r, std::min(out_h, r + kBandRows)});
            }
        }
    }
    const std::vector<std::size_t> order = image::spread_order(bands.size(), platform::parallel_width(bands.size(), max_threads));

    const image::PixelLayout layout = source.layout();
    const std::size_t pixel_bytes = image::bytes_per_pixel(layout);
    const Status done = image::for_each_item(bands.size(), max_threads, [&](std::size_t i, std::vector<float>& scratch) {
        const Band& b = bands[order[i]];
        const Tile& t = tiles[b.tile];
        const std::uint32_t out_w = t.width * scale;
        RasterImage band(out_w, b.row_end - b.row_begin, layout, RasterImage::Init::uninitialized);
        if (copy) {
            for (std::uint32_t r = b.row_begin; r < b.row_end; ++r) {
                std::memcpy(band.row(r - b.row_begin), source.row(t.y + r) + std::size_t{t.x} * pixel_bytes,
                            band.row_bytes());
            }
        } else {
            const image::RowResampler resampler({&source, t.x, t.y, t.width, t.height}, taps_at(t.rows),
                                                taps_at(t.columns));
            resampler.run(b.row_begin, b.row_end, band.data(), band.row_bytes(), scratch);
        }
        const std::uint32_t x = t.x * scale;
        const std::uint32_t y = t.y * scale + b.row_begin;
        if (layout == image::PixelLayout::Rgb8) {
            // Opaque after conversion (alpha 255), so compositing copies: expand straight into the canvas.
            for (std::uint32_t r = 0; r < band.height(); ++r) {
                image::simd::expand_rgb8_to_rgba8(band.row(r), out_w, canvas.row(y + r) + std::size_t{x} * 4);
            }
            return;
        }
        const RasterImage rgba = image::convert_to_rgba8(std::move(band));
        // Without alpha every converted pixel is opaque, and compositing an opaque pixel copies it.
        const bool opaque = !image::has_alpha(layout);
        for (std::uint32_t r = 0; r < rgba.height(); ++r) {
            std::uint8_t* to = canvas.row(y + r) + std::size_t{x} * 4;
            if (opaque) {
                std::memcpy(to, rgba.row(r), rgba.row_bytes());
            } else {
                std::memset(to, 0, rgba.row_bytes());
            }
        }
        if (!opaque) image::overlay(canvas, rgba, x, y);
    });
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

Result<RasterImage> upscale_on_cpu(const RasterImage& source, std::uint8_t scale, unsigned max_threads) {
    if (auto fits = check_canvas_size(source.width(), source.height(), scale); !fits) return fail(std::move(fits.error()));
    const std::uint64_t canvas_w = std::uint64_t{source.width()} * scale;
    const std::uint64_t canvas_h = std::uint64_t{source.height()} * scale;
    try {
        return upscale_tiles(source, scale, max_threads, static_cast<std::uint32_t>(canvas_w),
                             static_cast<std::uint32_t>(canvas_h));
    } catch (...) {
        return fail(current_exception_text());
    }
}

namespace {

Status upscale_file(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                    std::uint8_t scale, image::FileRole role) {
    std::optional<RasterImage> source;
    {
        auto bytes = image::read_file_bytes(input_path);
        if (!bytes) return fail("Datei lesen fehlgeschlagen: " + bytes.error());
        // A picture too large to upscale is refused from its header, before any pixel is decoded.
        if (const auto dims = image::image_bytes_dimensions(*bytes)) {
            if (auto fits = check_canvas_size(dims->width, dims->height, scale); !fits) return fits;
        }
        auto decoded = image::decode_image_bytes(*bytes);
        if (!decoded) return fail("Bild laden fehlgeschlagen: " + decoded.error());
        source.emplace(std::move(*decoded));
    }
    auto canvas = upscale_on_cpu(*source, scale);
    source.reset();
    if (!canvas) return fail(canvas.error());

    const auto extension = image::path_extension(output_path);
    if (!extension) return fail("Speichern fehlgeschlagen: The image format could not be determined");
    const auto format = image::format_from_extension(*extension);
    if (!format) {
        return fail("Speichern fehlgeschlagen: The file extension `." + *extension +
                    "` was not recognized as an image format");
    }
    if (auto written = image::write_image_file(*canvas, output_path, *format, role); !written) {
        return fail("Speichern fehlgeschlagen: " + written.error());
    }
    return {};
}

}  // namespace

Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   std::uint8_t scale, image::FileRole role) {
    try {
        return upscale_file(input_path, output_path, scale, role);
    } catch (...) {
        return fail(current_exception_text());
    }
}

}  // namespace velmora::upscale
