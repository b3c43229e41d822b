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

// Source-over compositing of an Rgba8 tile onto an Rgba8 canvas at (x, y).
void overlay(RasterImage& canvas, const RasterImage& tile, std::uint32_t x, std::uint32_t y);

}  // namespace velmora::image
