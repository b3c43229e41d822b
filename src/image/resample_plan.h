#pragma once
// The pieces behind resample(): per-axis filter taps and a row-by-row resampler that can
// produce any window of the output, from any rectangle of a source, into any destination.
// Callers split the rows among threads; every output row is computed the same way.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "image/raster_image.h"
#include "image/resample.h"

namespace velmora::image {

// Filter taps of outputs [out_begin, out_end) of one axis resampled from n to m samples.
// Output out_begin + o reads count[o] inputs from first[o] with weights[offset[o] ...].
struct AxisTaps {
    std::uint32_t out_begin = 0;
    std::uint32_t out_end = 0;
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::uint32_t> offset;
    std::vector<float> weights;
    // The inputs any of these outputs reads: [lo, hi).
    std::uint32_t lo = 0;
    std::uint32_t hi = 0;
    // Outputs [periodic_begin, periodic_end) (relative to out_begin) come in groups of `period`
    // whose taps repeat exactly, one input further on per group (integer enlargements).
    std::uint32_t period = 0;
    std::uint32_t periodic_begin = 0;
    std::uint32_t periodic_end = 0;

    std::uint32_t size() const { return out_end - out_begin; }
};

// n >= 1 and m >= 1; out_begin <= out_end <= m.
AxisTaps axis_taps(std::uint32_t n, std::uint32_t m, ResampleKernel kernel, std::uint32_t out_begin,
                   std::uint32_t out_end);

// The kernels, as used for the weights.
float lanczos3_weight(float x);
float triangle_weight(float x);

// A rectangle of a source image; the filter windows are clamped to it.
struct SourceRegion {
    const RasterImage* image = nullptr;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The image holds the rows from this one of the region on: a window of a taller picture,
    // which must hold every row the resampled rows read.
    std::uint32_t held_from = 0;
    // When not 0, the rows are a ring: row r at (r - held_from) % ring_rows, and the rows after
    // the ring's last repeat its first ones, as many as a resampled row reads.
    std::uint32_t ring_rows = 0;
};

// Produces output rows of one resampling: vertical taps for the rows, horizontal taps for the
// columns (both over the region's own coordinates). Holds references only.
class RowResampler {
public:
    RowResampler(SourceRegion region, const AxisTaps& rows, const AxisTaps& columns);

    // Writes rows [row_begin, row_end) of the window (counted from rows.out_begin), each
    // columns.size() pixels in the source layout, to dst, dst_stride bytes apart.
    // `scratch` is the caller's reusable buffer (one f32 row).
    void run(std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t* dst, std::size_t dst_stride,
             std::vector<float>& scratch) const;

private:
    SourceRegion region_;
    const AxisTaps& rows_;
    const AxisTaps& columns_;
};

// All rows of the resampler's window, in bands spread over the threads.
Status resample_rows_parallel(const RowResampler& resampler, std::uint32_t rows, std::uint8_t* dst,
                              std::size_t dst_stride, unsigned max_threads);

// resample() on up to max_threads threads (0 = all available); the pixels do not depend on it.
Result<RasterImage> resample_parallel(const RasterImage& source, std::uint32_t width, std::uint32_t height,
                                      ResampleKernel kernel, unsigned max_threads);

}  // namespace velmora::image
