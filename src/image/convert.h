#pragma once
// Conversions to 8-bit RGB and RGBA: grey spreads to all colours, missing alpha is 255,
// alpha is dropped (not blended), 16-bit v -> (v + 128) / 257, float v -> round(v * 255) clamped.
#include <cstddef>
#include <cstdint>

#include "image/raster_image.h"

namespace velmora::image {

RasterImage convert_to_rgb8(const RasterImage& image);
RasterImage convert_to_rgba8(const RasterImage& image);
// Hand back the image itself when it already has the target layout.
RasterImage convert_to_rgb8(RasterImage&& image);
RasterImage convert_to_rgba8(RasterImage&& image);
// One row of `pixels` RGB pixels to RGBA with alpha 255.
void rgb8_row_to_rgba8(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba);

}  // namespace velmora::image
