#pragma once
// Shared loading through stb_image (BMP, TGA, Radiance HDR).
#include "image/decoder.h"

namespace velmora::image::detail {

// Decodes with stb_image after the caller has made sure stb will read the bytes as
// `format`. A file that ends before stb has read all it needs fails as truncated.
Result<RasterImage> stb_decode(Bytes bytes, FileFormat format, DecodeBudget& budget);
Result<Dimensions> stb_dimensions(Bytes bytes, FileFormat format);
// Whether what stb would decode fits in the budget (nothing is charged).
Status stb_fits(Bytes bytes, FileFormat format, const DecodeBudget& budget);

}  // namespace velmora::image::detail
