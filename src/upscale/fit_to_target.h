#pragma once
// Fits an Rgb8 image into a T x T square (black borders, centre crop, stretch or nothing).
#include <cstdint>

#include "base/result.h"
#include "image/raster_image.h"
#include "wire/records.h"

namespace velmora::upscale {

// Fails only for lack of memory.
Result<image::RasterImage> fit_to_target(image::RasterImage rgb8, std::uint32_t target, FitMode mode);

}  // namespace velmora::upscale
