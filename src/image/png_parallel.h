#pragma once
// Parallel decoding of the PNGs our writer makes: their "vmIX" chunk (after the image data) says
// where each band of rows starts in the zlib stream, and every band inflates and unfilters on its own.
#include <optional>

#include "image/decoder.h"

namespace velmora::image::detail {

// The image, or nothing when the file has no band index or anything about it or the data does
// not hold up (the caller then decodes the file the usual way, which also words any error).
// Charges the image (as the file holds it) against `budget` on success. max_threads 0: as many as
// the process may use. With `rgb8`, an RGBA file comes back as Rgb8, its alpha dropped.
std::optional<RasterImage> decode_indexed_png(Bytes bytes, DecodeBudget& budget, unsigned max_threads = 0,
                                              bool rgb8 = false);

}  // namespace velmora::image::detail
