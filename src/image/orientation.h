#pragma once
// Turning stored pixels into the picture an EXIF orientation says is shown.
#include <cstdint>

#include "image/raster_image.h"

namespace velmora::image {

// The picture as shown for `orientation` (1..8; any other value counts as 1). 5 to 8 swap width
// and height. Throws std::bad_alloc when the memory cannot be had.
RasterImage apply_orientation(const RasterImage& stored, std::uint16_t orientation);

}  // namespace velmora::image
