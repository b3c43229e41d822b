#pragma once
// Parallel decoding of the PNGs our writer makes: their band index (after the image data) says
// where each band of rows starts in the zlib stream, and every band inflates and unfilters on its own.
#include "image/decoder.h"
#include "image/png/png_format.h"

namespace velmora::image::detail {

// The image, or why not: not_ours for a file without a band index of this version or one this
// path does not take, corrupt when the index or the data does not hold up (the caller then
// decodes the file the usual way, which reads it if only the index is wrong and otherwise words
// the error). Charges the image (as the file holds it) against `budget` on success. max_threads 0:
// as many as the process may use. With `rgb8`, an RGBA file comes back as Rgb8, its alpha dropped.
png::FastDecode decode_indexed_png(Bytes bytes, DecodeBudget& budget, unsigned max_threads = 0, bool rgb8 = false);

}  // namespace velmora::image::detail
