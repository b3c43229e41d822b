#pragma once
// Adaptive PNG row filtering, vectorised per processor.
#include <cstddef>
#include <cstdint>

namespace velmora::image::detail {

// Filters row `cur` (n bytes, bpp bytes per pixel; `prev` the unfiltered row above) into
// out[0] = filter type and out[1..n]. The filter chosen is the one whose bytes, read as signed
// values, have the smallest sum of magnitudes (summed modulo 2^32; the lower type on a tie).
// With `standalone` only None and Sub are tried, so the row unfilters without the one above,
// and prev is not read.
void filter_png_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, unsigned bpp, bool standalone,
                    std::uint8_t* out);

}  // namespace velmora::image::detail
