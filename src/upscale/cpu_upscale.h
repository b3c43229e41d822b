#pragma once
// Enlarges an image file on the processor: 512 x 512 source tiles, Lanczos-3, RGBA8 canvas.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "engine/job_control.h"
#include "image/file_format.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "image/raster_image.h"

namespace velmora::upscale {

// Source tiles are this many pixels square; each is resampled on its own.
inline constexpr std::uint32_t kCpuTileSize = 512;
// The largest canvas, in bytes: its temporary PNG (Rgba8) must still decode under the limit.
inline constexpr std::uint64_t kCpuCanvasLimit = image::kDecodeAllocationLimit;

// What the canvas holds: all of it, or its colour only (Rgb8: the same pixels without their alpha
// byte) for a caller that drops alpha anyway; that picture is a quarter smaller to write and read.
enum class CanvasAlpha { keep, drop };

// `role` says whether output_path is the pipeline's own temporary file (see image::FileRole).
// With a control, bands done are reported as Stage::upscale and a cancel stops the work at the
// next band (the result is then kCancelledText and nothing is written). A picture stored turned
// (EXIF `orientation` 2..8) is enlarged as it is shown.
Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   std::uint8_t scale, image::FileRole role = image::FileRole::user,
                   CanvasAlpha alpha = CanvasAlpha::keep, engine::JobControl* control = nullptr,
                   std::uint16_t orientation = 1);
// The same written as `format`, whatever the output path's extension.
Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   image::FileFormat format, std::uint8_t scale, image::FileRole role, CanvasAlpha alpha,
                   engine::JobControl* control, std::uint16_t orientation);

// "Bild zu groß: {W} × {H} px", the refusal of a picture the machine could not hold.
std::string too_large_text(std::uint64_t width, std::uint64_t height);

// "Bild zu groß: {W} × {H} px" when the canvas of a w x h source would exceed kCpuCanvasLimit.
Status check_canvas_size(std::uint32_t width, std::uint32_t height, std::uint8_t scale);

// The canvas of cpu_upscale for a decoded image, or the failure of check_canvas_size. Runs on up
// to max_threads threads (0 = all available); the pixels do not depend on it.
Result<image::RasterImage> upscale_on_cpu(const image::RasterImage& source, std::uint8_t scale,
                                          unsigned max_threads = 0, CanvasAlpha alpha = CanvasAlpha::keep,
                                          engine::JobControl* control = nullptr);

}  // namespace velmora::upscale
