#include "upscale/cpu_upscale.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/failure.h"
#include "image/convert.h"
#include "image/decoding_image.h"
#include "image/file_format.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "image/orientation.h"
#include "image/resample.h"
#include "platform/memory.h"
#include "platform/scheduler.h"
#include "platform/thread_scratch.h"

namespace velmora::upscale {
namespace {

using image::RasterImage;

// Output rows of one tile handled as one piece of work.
constexpr std::uint32_t kBandRows = 16;

struct Band {
    image::PixelWindow tile;                   // source rectangle
    std::uint32_t row_begin = 0, row_end = 0;  // tile output rows
};

// Thrown by a band of a cancelled job: the scheduler then starts no further band.
struct BandsCancelled {};

// The one reading of the job's cancel in this file.
bool cancelled(const engine::JobControl* control) { return control && control->cancel_token().requested(); }

// kCancelledText once the job was cancelled, else nothing.
Status unless_cancelled(const engine::JobControl* control) {
    if (cancelled(control)) return fail(std::string(engine::kCancelledText));
    return {};
}

// A file that could not be written; a cancelled job failed for its cancel, whatever stopped the file.
std::unexpected<std::string> save_failed(const engine::JobControl* control, const std::string& error) {
    if (cancelled(control)) return fail(std::string(engine::kCancelledText));
    return fail("Speichern fehlgeschlagen: " + error);
}

// What the file writers poll to stop early.
const std::atomic<bool>* stop_flag(const engine::JobControl* control) {
    return control ? control->cancel_token().flag() : nullptr;
}

void render_rows_of_tile(const RasterImage& source, const image::PixelWindow& t, std::uint8_t scale,
                         std::uint32_t row_begin, std::uint32_t row_end, bool keep, std::uint8_t* dst,
                         std::size_t stride);

// Output rows [row_begin, row_end) of one tile, resampled as a picture of its own on the calling
// thread, in the canvas's layout (Rgba8 with `keep`, else Rgb8) at dst, rows `stride` apart.
// Every row is made the same way however the rows are grouped; a picture that needs converting
// goes kBandRows at a time, so its buffers stay small.
void render_piece(const RasterImage& source, const image::PixelWindow& t, std::uint8_t scale, std::uint32_t row_begin,
                  std::uint32_t row_end, bool keep, std::uint8_t* dst, std::size_t stride) {
    if (source.layout() == image::PixelLayout::Rgb8 && !keep) {
        return render_rows_of_tile(source, t, scale, row_begin, row_end, keep, dst, stride);
    }
    for (std::uint32_t r = row_begin; r < row_end; r += kBandRows) {
        render_rows_of_tile(source, t, scale, r, std::min(row_end, r + kBandRows), keep,
                            dst + std::size_t{r - row_begin} * stride, stride);
    }
}

void render_rows_of_tile(const RasterImage& source, const image::PixelWindow& t, std::uint8_t scale,
                         std::uint32_t row_begin, std::uint32_t row_end, bool keep, std::uint8_t* dst,
                         std::size_t stride) {
    const std::uint32_t out_w = t.width * scale;
    const std::uint32_t out_rows = row_end - row_begin;
    auto at = [&](std::uint32_t r) { return dst + std::size_t{r} * stride; };
    auto resample = [&](std::uint8_t* to, std::size_t to_stride) {
        if (auto done = image::resample_into(source, t, out_w, t.height * scale, {0, row_begin, out_w, out_rows}, to,
                                             to_stride, image::ResampleKernel::lanczos3, 1);
            !done) {
            throw std::runtime_error(done.error());
        }
    };
    const image::PixelLayout layout = source.layout();
    if (layout == image::PixelLayout::Rgb8 && !keep) {
        resample(at(0), stride);
        return;
    }
    if (layout == image::PixelLayout::Rgb8) {
        // Opaque after conversion (alpha 255), so compositing copies: expand straight into the canvas.
        // The colour rows go through a buffer the thread keeps, so no fresh pages are touched per band.
        struct RgbRows;
        auto& rgb = platform::thread_scratch<std::vector<std::uint8_t>, RgbRows>();
        const std::size_t row_bytes = std::size_t{out_w} * 3;
        if (rgb.size() < row_bytes * out_rows) rgb.resize(row_bytes * out_rows);
        resample(rgb.data(), row_bytes);
        for (std::uint32_t r = 0; r < out_rows; ++r) image::rgb8_row_to_rgba8(rgb.data() + r * row_bytes, out_w, at(r));
        return;
    }
    RasterImage band(out_w, out_rows, layout, RasterImage::Init::uninitialized);
    resample(band.data(), band.row_bytes());
    // The band in the canvas's layout. Without alpha every converted pixel is opaque, and
    // compositing an opaque pixel copies it; with alpha the band is composited onto a cleared
    // piece of RGBA canvas of its own.
    RasterImage pixels;
    if (!image::has_alpha(layout)) {
        pixels = keep ? image::convert_to_rgba8(std::move(band)) : image::convert_to_rgb8(std::move(band));
    } else {
        RasterImage piece = image::convert_to_rgba8(std::move(band));
        image::overlay_onto_transparent(piece);
        pixels = keep ? std::move(piece) : image::convert_to_rgb8(std::move(piece));
    }
    for (std::uint32_t r = 0; r < out_rows; ++r) std::memcpy(at(r), pixels.row(r), pixels.row_bytes());
}

// Canvas rows [y0, y1), across tile rows and columns, at dst (rows `stride` apart).
void render_rows(const RasterImage& source, std::uint8_t scale, bool keep, std::uint32_t y0, std::uint32_t y1,
                 std::uint8_t* dst, std::size_t stride) {
    const std::size_t pixel = keep ? 4 : 3;
    const std::uint32_t tile_out = kCpuTileSize * scale;
    for (std::uint32_t y = y0; y < y1;) {
        const std::uint32_t ty = y / tile_out;
        const std::uint32_t tile_y = ty * kCpuTileSize;
        const std::uint32_t tile_h = std::min(kCpuTileSize, source.height() - tile_y);
        const std::uint32_t row_begin = y - ty * tile_out;
        const std::uint32_t row_end = std::min(tile_h * scale, row_begin + (y1 - y));
        for (std::uint32_t x = 0; x < source.width(); x += kCpuTileSize) {
            render_piece(source, {x, tile_y, std::min(kCpuTileSize, source.width() - x), tile_h}, scale, row_begin,
                         row_end, keep, dst + std::size_t{y - y0} * stride + std::size_t{x} * scale * pixel, stride);
        }
        y += row_end - row_begin;
    }
}

Result<RasterImage> upscale_tiles(const RasterImage& source, std::uint8_t scale, unsigned max_threads,
                                  std::uint32_t canvas_w, std::uint32_t canvas_h, CanvasAlpha alpha,
                                  engine::JobControl* control) {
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
                bands.push_back({{x, y, std::min(kCpuTileSize, source.width() - x), height},
                                 r,
                                 std::min(height * scale, r + kBandRows)});
            }
        }
    }
    const std::vector<std::size_t> order =
        platform::spread_order(bands.size(), platform::parallel_width(bands.size(), max_threads));

    std::atomic<std::uint64_t> bands_done{0};
    if (control) control->report(engine::Stage::upscale, 0, bands.size());
    const Status done = platform::parallel_for(
        bands.size(),
        [&](std::size_t i, unsigned) {
            if (cancelled(control)) throw BandsCancelled{};
            const Band& b = bands[order[i]];
            render_piece(source, b.tile, scale, b.row_begin, b.row_end, keep,
                         canvas.row(b.tile.y * scale + b.row_begin) + std::size_t{b.tile.x} * scale * canvas_pixel,
                         canvas.row_bytes());
            if (control)
                control->report(engine::Stage::upscale, bands_done.fetch_add(1, std::memory_order_relaxed) + 1,
                                bands.size());
        },
        max_threads);
    VELMORA_TRY(unless_cancelled(control));
    VELMORA_TRY(done);
    return canvas;
}

// Waits until the source rows that canvas rows [0, y1) read are there (a source still being
// decoded); false when they never come.
using SourceRows = std::function<bool(std::uint32_t y1)>;

// The source rows, one past the last, that canvas rows [y0, y1) read: a tile is resampled as a
// picture of its own, and Lanczos-3 reaches three source rows past an output row's centre.
std::uint32_t source_rows_for(const RasterImage& source, std::uint8_t scale, std::uint32_t y1) {
    const std::uint32_t tile_out = kCpuTileSize * scale;
    const std::uint32_t last = y1 - 1;
    const std::uint32_t tile_y = last / tile_out * kCpuTileSize;
    const std::uint32_t tile_end = std::min(source.height(), tile_y + kCpuTileSize);
    return std::min(tile_end, tile_y + (last - last / tile_out * tile_out) / scale + 4);
}

// The canvas made and written as a PNG band by band, in the writer's bands: each thread renders a
// band's rows, a few at a time, as the writer compresses them; only bands in flight are in memory.
Status upscale_to_png(const RasterImage& source, std::uint8_t scale, CanvasAlpha alpha, engine::JobControl* control,
                      image::PngFileWriter& writer, const SourceRows& source_rows = {}) {
    const bool keep = alpha == CanvasAlpha::keep;
    const std::size_t bands = writer.band_count();
    std::atomic<std::uint64_t> bands_done{0};
    std::mutex failing;
    std::string write_error;
    if (control) control->report(engine::Stage::upscale, 0, bands);
    // A thread that gets ahead of a slow one waits rather than piling up bands behind it.
    const std::size_t ahead = platform::parallel_width(bands) + 2;
    std::string failure;  // of a band that could not be made
    // A band not put stops the writing, so that no thread waits for it.
    const auto stop_writing = [&](std::string* record, std::string text) {
        {
            const std::lock_guard lock(failing);
            if (record && write_error.empty() && failure.empty()) *record = std::move(text);
        }
        writer.abandon();
        throw BandsCancelled{};
    };
    const Status done = platform::parallel_for(bands, [&](std::size_t i, unsigned) {
        if (cancelled(control)) stop_writing(nullptr, {});
        if (!writer.wait_for_room(i, ahead)) throw BandsCancelled{};
        const std::uint32_t y0 = writer.band_first_row(i);
        const std::uint32_t n = writer.band_rows(i);
        if (source_rows && !source_rows(source_rows_for(source, scale, y0 + n))) stop_writing(nullptr, {});
        std::string not_made;
        auto put = writer.put_band(i, [&](std::uint32_t y, std::uint32_t rows, std::uint8_t* dst, std::size_t stride) {
            try {
                render_rows(source, scale, keep, y, y + rows, dst, stride);
                return true;
            } catch (...) {
                not_made = current_exception_text();
                return false;
            }
        });
        if (!not_made.empty()) stop_writing(&failure, std::move(not_made));
        if (!put) stop_writing(&write_error, put.error());
        if (control)
            control->report(engine::Stage::upscale, bands_done.fetch_add(1, std::memory_order_relaxed) + 1, bands);
    });
    VELMORA_TRY(unless_cancelled(control));
    if (!write_error.empty()) return fail("Speichern fehlgeschlagen: " + write_error);
    if (!failure.empty()) return fail(std::move(failure));
    VELMORA_TRY(done);
    if (auto closed = writer.close(); !closed) {
        return save_failed(control, closed.error());
    }
    return {};
}

}  // namespace

std::string too_large_text(std::uint64_t width, std::uint64_t height) {
    return "Bild zu groß: " + std::to_string(width) + " × " + std::to_string(height) + " px";
}

Status check_canvas_size(std::uint32_t width, std::uint32_t height, std::uint8_t scale) {
    const std::uint64_t canvas_w = std::uint64_t{width} * scale;
    const std::uint64_t canvas_h = std::uint64_t{height} * scale;
    if (canvas_w > 0xFFFF'FFFFu || canvas_h > 0xFFFF'FFFFu || canvas_w * canvas_h * 4 > kCpuCanvasLimit) {
        return fail(too_large_text(canvas_w, canvas_h));
    }
    return {};
}

namespace {

// The canvas of a source whose size check_canvas_size has passed.
Result<RasterImage> upscale_checked(const RasterImage& source, std::uint8_t scale, unsigned max_threads,
                                    CanvasAlpha alpha, engine::JobControl* control) {
    return guarded([&] {
        return upscale_tiles(source, scale, max_threads, source.width() * scale, source.height() * scale, alpha,
                             control);
    });
}

}  // namespace

Result<RasterImage> upscale_on_cpu(const RasterImage& source, std::uint8_t scale, unsigned max_threads,
                                   CanvasAlpha alpha, engine::JobControl* control) {
    VELMORA_TRY(check_canvas_size(source.width(), source.height(), scale));
    return upscale_checked(source, scale, max_threads, alpha, control);
}

namespace {

// A PNG output, the picture still being decoded: bands start as soon as their source rows are
// there. Fails as decoding the picture first would.
Status upscale_decoding_to_png(image::DecodingImage& decoding, const image::Dimensions& dims,
                               const std::filesystem::path& output_path, std::uint8_t scale, image::FileRole role,
                               CanvasAlpha alpha, engine::JobControl* control) {
    const auto load_failed = [&]() -> Status {
        auto decoded = decoding.finish();
        if (!decoded) return fail("Bild laden fehlgeschlagen: " + decoded.error());
        return {};
    };
    const RasterImage* source = decoding.wait_rows(1);
    if (!source) return load_failed();
    auto writer =
        image::PngFileWriter::create(output_path, dims.width * scale, dims.height * scale,
                                     alpha == CanvasAlpha::keep ? image::PixelLayout::Rgba8 : image::PixelLayout::Rgb8,
                                     role, stop_flag(control));
    if (!writer) {
        VELMORA_TRY(load_failed());
        return save_failed(control, writer.error());
    }
    std::atomic<bool> missing{false};  // set by any band's thread
    const Status made = upscale_to_png(*source, scale, alpha, control, **writer, [&](std::uint32_t rows) {
        if (decoding.wait_rows(rows)) return true;
        missing.store(true);
        return false;
    });
    if (missing.load() || !made) VELMORA_TRY(load_failed());
    return made;
}


// A picture refused from its header, before any pixel is decoded: pixels that cannot fit the
// allocation limit, then a picture too large to upscale.
Status refuse_from_header(std::span<const std::uint8_t> bytes, const image::Dimensions& dims, std::uint8_t scale) {
    const std::uint64_t least = image::least_bytes_per_pixel(bytes);
    if (std::uint64_t{dims.width} * dims.height > image::kDecodeAllocationLimit / least) {
        return fail("Bild laden fehlgeschlagen: " + std::string(kMemoryLimitText));
    }
    return check_canvas_size(dims.width, dims.height, scale);
}

// Whether `source` has the size the header told (either way round: it may have been turned).
bool as_told(const RasterImage& source, const std::optional<image::Dimensions>& told) {
    if (!told) return false;
    return (source.width() == told->width && source.height() == told->height) ||
           (source.width() == told->height && source.height() == told->width);
}

// The decoded source written enlarged into `output_path` as `format`.
Status write_upscaled(RasterImage source, const std::filesystem::path& output_path, image::FileFormat format,
                      std::uint8_t scale, image::FileRole role, CanvasAlpha alpha, engine::JobControl* control) {
    if (format == image::FileFormat::Png && !source.empty()) {
        // Written as it is made: the whole canvas is never held.
        auto writer = image::PngFileWriter::create(
            output_path, source.width() * scale, source.height() * scale,
            alpha == CanvasAlpha::keep ? image::PixelLayout::Rgba8 : image::PixelLayout::Rgb8, role,
            stop_flag(control));
        if (!writer) {
            return save_failed(control, writer.error());
        }
        return upscale_to_png(source, scale, alpha, control, **writer);
    }
    auto canvas = upscale_checked(source, scale, 0, alpha, control);
    source = {};
    if (!canvas) return fail(canvas.error());
    VELMORA_TRY(unless_cancelled(control));
    if (auto written =
            image::write_image_file(*canvas, output_path, format, role, stop_flag(control));
        !written) {
        return save_failed(control, written.error());
    }
    return {};
}

// `format` is the output's, or why the output path names none (reported once the picture is read).
Status upscale_file(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                    const Result<image::FileFormat>& format, std::uint8_t scale, image::FileRole role,
                    CanvasAlpha alpha, engine::JobControl* control, std::uint16_t orientation) {
    std::optional<RasterImage> source;
    std::optional<image::Dimensions> told;
    {
        auto bytes = image::read_file_bytes(input_path);
        if (!bytes) return fail("Datei lesen fehlgeschlagen: " + bytes.error());
        if (auto dims = image::image_bytes_dimensions(*bytes)) {
            VELMORA_TRY(refuse_from_header(*bytes, *dims, scale));
            told = *dims;
        }
        // A JPEG into a PNG is upscaled while it decodes, unless it is to be turned first.
        const bool png_out = format && *format == image::FileFormat::Png;
        if (told && told->width > 0 && told->height > 0 && png_out && orientation == 1) {
            if (auto decoding = image::DecodingImage::start(std::move(*bytes))) {
                return upscale_decoding_to_png(*decoding, *told, output_path, scale, role, alpha, control);
            }
        }
        // A picture to be turned must be whole before the upscale starts: decoded in bands at once.
        auto decoded = orientation != 1 ? image::decode_image_bytes_in_bands(*bytes) : image::decode_image_bytes(*bytes);
        if (!decoded) return fail("Bild laden fehlgeschlagen: " + decoded.error());
        if (orientation != 1) *decoded = image::apply_orientation(*decoded, orientation);
        source.emplace(std::move(*decoded));
    }
    VELMORA_TRY(unless_cancelled(control));
    if (!format) return fail("Speichern fehlgeschlagen: " + format.error());
    // A source whose header told its size was checked then.
    if (!as_told(*source, told)) VELMORA_TRY(check_canvas_size(source->width(), source->height(), scale));
    return write_upscaled(std::move(*source), output_path, *format, scale, role, alpha, control);
}

// The format an output path's extension names, or why it names none.
Result<image::FileFormat> format_of_output(const std::filesystem::path& output_path) {
    const auto extension = image::path_extension(output_path);
    if (!extension) return fail("The image format could not be determined");
    const auto format = image::format_from_extension(*extension);
    if (!format) return fail("The file extension `." + *extension + "` was not recognized as an image format");
    return *format;
}

}  // namespace

Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   std::uint8_t scale, image::FileRole role, CanvasAlpha alpha, engine::JobControl* control,
                   std::uint16_t orientation) {
    return guarded([&] {
        return upscale_file(input_path, output_path, format_of_output(output_path), scale, role, alpha, control,
                            orientation);
    });
}

Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   image::FileFormat format, std::uint8_t scale, image::FileRole role, CanvasAlpha alpha,
                   engine::JobControl* control, std::uint16_t orientation) {
    return guarded(
        [&] { return upscale_file(input_path, output_path, format, scale, role, alpha, control, orientation); });
}

}  // namespace velmora::upscale
