#pragma once
// Separable resampling: a vertical pass into an f32 RGBA intermediate, then a horizontal pass
// into the source's own layout (integer layouts clamped and rounded there only).
#include <cstdint>

#include "base/result.h"
#include "image/raster_image.h"

namespace velmora::image {

enum class ResampleKernel { lanczos3, triangle };

// An exact copy when the size does not change. Fails only for lack of memory.
Result<RasterImage> resample(const RasterImage& source, std::uint32_t width, std::uint32_t height,
                             ResampleKernel kernel);

// A rectangle of pixels: of the full resampled picture (a window), or of memory (dst).
struct PixelWindow {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Writes the window of the out_w x out_h resampling of `source` to dst (rows `stride` bytes apart,
// in the source's layout), on up to max_threads threads of the shared scheduler (0 = all). The
// pixels are those resample() gives there; an unchanged size copies. Fails only for lack of memory.
Status resample_into(const RasterImage& source, std::uint32_t out_w, std::uint32_t out_h, PixelWindow window,
                     std::uint8_t* dst, std::size_t stride, ResampleKernel kernel, unsigned max_threads = 0);
// The same for the rectangle `from` of source, resampled as if it were the whole picture (its
// filter windows end at its edges). With max_threads 1 everything runs on the calling thread.
Status resample_into(const RasterImage& source, PixelWindow from, std::uint32_t out_w, std::uint32_t out_h,
                     PixelWindow window, std::uint8_t* dst, std::size_t stride, ResampleKernel kernel,
                     unsigned max_threads = 0);

// The Rgba8 tile as source-over compositing in float puts it onto a cleared (transparent black)
// canvas, in place: opaque pixels stay, fully transparent ones become 0.
void overlay_onto_transparent(RasterImage& tile);

}  // namespace velmora::image
