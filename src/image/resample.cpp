/*
 * Resizes a picture, or one rectangle of it, to any window of the result. resample_into is where
 * the resizing calls meet: it copies when the size is unchanged, otherwise it takes one tap set
 * per axis from shared_taps and gives both to a RowResampler, whose rows resample_rows_parallel
 * cuts into bands. For every output row, run_rows blends source rows into one float line, then
 * horizontal blends along that line and converts to the source's sample type. Threads share the
 * tap sets read-only, while each band writes its own output rows. overlay_onto_transparent stands
 * apart and maps pixels through a table built on first use.
 */
#include "image/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/failure.h"
#include "image/resample_plan.h"
#include "image/resample_simd.h"
#include "platform/scheduler.h"
#include "platform/thread_scratch.h"

namespace velmora::image {
namespace {

constexpr float kPi = 3.1415927f;
// Rows handed out as one unit of parallel work; 40 rows make bands of 16, 16 and 8.
constexpr std::uint32_t kBandRows = 16;

float sinc(float t) {
    // The limit at 0, where the formula below would divide 0 by 0 and spread NaN through a whole
    // tap set.
    if (t == 0.0f) return 1.0f;
    const float a = t * kPi;
    return std::sin(a) / a;
}

// Finds the longest stretch around the middle where groups of `period` outputs repeat their
// taps exactly, shifted by one input per group.
void find_periodic_stretch(AxisTaps& taps, std::uint32_t n, std::uint32_t m) {
    // Only a whole-number enlargement moves the taps on by exactly one input per group: n = 100, m
    // = 300 gives a period of 3, while m = 250 has none.
    if (m <= n || m % n != 0) return;
    const std::uint32_t period = m / n;
    // Groups are counted from output 0 of the full axis, and only those wholly inside the window
    // qualify. With period 3 and outputs [4, 20), g_lo is 2 and g_hi is 6, so groups 2 to 5 cover
    // outputs 6 to 17.
    const std::uint64_t g_lo = (std::uint64_t{taps.out_begin} + period - 1) / period;
    const std::uint64_t g_hi = taps.out_end / period;
    if (g_hi < g_lo + 3) return;
    // The middle group serves as the pattern because windows near the picture's edges are clamped
    // and have fewer taps or other weights.
    const std::uint64_t g_mid = (g_lo + g_hi) / 2;
    auto matches = [&](std::uint64_t g) {
        for (std::uint32_t r = 0; r < period; ++r) {
            const std::size_t j = g * period + r - taps.out_begin;
            const std::size_t jm = g_mid * period + r - taps.out_begin;
            // Signed, since groups before the middle shift backwards: group 5 against a middle of
            // 7 must start its taps 2 inputs earlier.
            const std::int64_t shift = static_cast<std::int64_t>(g) - static_cast<std::int64_t>(g_mid);
            if (static_cast<std::int64_t>(taps.first[j]) != static_cast<std::int64_t>(taps.first[jm]) + shift)
                return false;
            if (taps.count[j] != taps.count[jm]) return false;
            // Weights must agree bit for bit. Float rounding of the centres can make them differ
            // slightly from group to group, and horizontal applies one group's weights to the
            // whole stretch, so a looser test would change pixels.
            if (std::memcmp(&taps.weights[taps.offset[j]], &taps.weights[taps.offset[jm]],
                            taps.count[j] * sizeof(float)) != 0) {
                return false;
            }
        }
        return true;
    };
    // The stretch grows outwards from the middle and stops at the first mismatch on each side,
    // which keeps it free of gaps.
    std::uint64_t ga = g_mid;
    std::uint64_t gb = g_mid + 1;
    while (ga > g_lo && matches(ga - 1)) --ga;
    while (gb < g_hi && matches(gb)) ++gb;
    // A lone group gains nothing; period stays 0, which horizontal takes as "no stretch".
    if (gb - ga < 2) return;
    taps.period = period;
    taps.periodic_begin = static_cast<std::uint32_t>(ga * period - taps.out_begin);
    taps.periodic_end = static_cast<std::uint32_t>(gb * period - taps.out_begin);
}

// Outputs [j0, j1): each channel's sum in tap order into sums (indexed by output sample), then
// converted as a whole.
template <class T, unsigned CH>
void horizontal_generic(const float* inter, const AxisTaps& cols, std::uint32_t j0, std::uint32_t j1, T* out,
                        float* sums) {
    if (j0 >= j1) return;
    if constexpr (CH >= 3) {
        // sums is indexed by output sample from the start of the row, so the conversion below
        // starts at j0 * CH and not at 0.
        simd::pixel_taps(inter, CH, cols.first.data(), cols.count.data(), cols.offset.data(), cols.weights.data(),
                         cols.lo, j0, j1, sums);
        simd::to_samples(sums + std::size_t{j0} * CH, std::size_t{j1 - j0} * CH, out + std::size_t{j0} * CH);
        return;
    }
    for (std::uint32_t j = j0; j < j1; ++j) {
        const float* w = cols.weights.data() + cols.offset[j];
        // The float line starts at input column cols.lo, not at column 0, hence the subtraction.
        const float* p = inter + std::size_t{cols.first[j] - cols.lo} * CH;
        float acc[CH] = {};
        for (std::uint32_t t = 0; t < cols.count[j]; ++t, p += CH) {
            for (unsigned c = 0; c < CH; ++c) acc[c] = acc[c] + p[c] * w[t];
        }
        for (unsigned c = 0; c < CH; ++c) sums[std::size_t{j} * CH + c] = acc[c];
    }
    const std::size_t at = std::size_t{j0} * CH;
    simd::to_samples(sums + at, std::size_t{j1 - j0} * CH, out + at);
}

// Inside the periodic stretch, outputs at the same place r in their groups share weights and read
// inputs one pixel apart. Each r is therefore computed for all groups at once, as a weighted sum
// of "rows" that are the same line shifted by one pixel. With period 3 and 10 groups, that is 3
// sums of 10 pixels each. The outputs before and after the stretch take the generic way.
template <class T, unsigned CH>
void horizontal(const float* inter, const AxisTaps& cols, T* out, float* tmp, T* phase_out) {
    if (cols.period == 0) {
        horizontal_generic<T, CH>(inter, cols, 0, cols.size(), out, tmp);
        return;
    }
    horizontal_generic<T, CH>(inter, cols, 0, cols.periodic_begin, out, tmp);
    const std::uint32_t period = cols.period;
    const std::size_t groups = (cols.periodic_end - cols.periodic_begin) / period;
    for (std::uint32_t r = 0; r < period; ++r) {
        const std::uint32_t j = cols.periodic_begin + r;
        // The row stride is CH, one pixel, so these rows overlap. The last group reads furthest
        // right, and its inputs are already counted in cols.hi, so the reads end within the line.
        simd::weighted_rows(inter + std::size_t{cols.first[j] - cols.lo} * CH, CH, cols.count[j],
                            cols.weights.data() + cols.offset[j], groups * CH, tmp);
        simd::to_samples(tmp, groups * CH, phase_out);
        // The samples of one r lie side by side in phase_out; this spreads them to every period-th
        // output pixel.
        T* o = out + std::size_t{j} * CH;
        const T* v = phase_out;
        for (std::size_t g = 0; g < groups; ++g, o += std::size_t{period} * CH, v += CH) {
            std::memcpy(o, v, CH * sizeof(T));
        }
    }
    horizontal_generic<T, CH>(inter, cols, cols.periodic_end, cols.size(), out, tmp);
}

// T is the sample type and CH the channel count of the image's layout. dst points at the place of
// row_begin, not of row 0, so a band passes its own start.
template <class T, unsigned CH>
void run_rows(const SourceRegion& region, const AxisTaps& rows, const AxisTaps& cols, std::uint32_t row_begin,
              std::uint32_t row_end, std::uint8_t* dst, std::size_t dst_stride, std::vector<float>& scratch) {
    const RasterImage& image = *region.image;
    const std::size_t stride = image.row_bytes() / sizeof(T);
    const T* origin = image.samples<T>() + std::size_t{region.y} * stride + std::size_t{region.x} * CH;
    // Only the columns that some output reads are blended vertically, so a narrow window of a wide
    // picture stays cheap.
    const std::size_t span = std::size_t{cols.hi - cols.lo} * CH;
    const std::size_t tmp_size = std::size_t{cols.size()} * CH;
    // One float more at the end: a three-channel pixel is read and written as four.
    if (scratch.size() < span + tmp_size + 1) scratch.resize(span + tmp_size + 1);
    // Both pointers are taken after the resize, which may move the buffer. The blended line comes
    // first and the horizontal sums follow it.
    float* inter = scratch.data();
    float* tmp = inter + span;
    std::vector<T> phase_out(cols.period != 0 ? tmp_size : 0);
    for (std::uint32_t o = row_begin; o < row_end; ++o) {
        // Tap rows count from the region's top, the image's rows from held_from. With held_from 10
        // and a ring of 8, tap row 20 is held row 10 and so lies at 10 % 8 = 2. Only the first row
        // is wrapped: the others are read straight on from it, which is why the ring's first rows
        // must be repeated after its end.
        const std::uint32_t held = rows.first[o] - region.held_from;
        const T* base = origin + std::size_t{region.ring_rows != 0 ? held % region.ring_rows : held} * stride +
                        std::size_t{cols.lo} * CH;
        simd::weighted_rows(base, stride, rows.count[o], rows.weights.data() + rows.offset[o], span, inter);
        horizontal<T, CH>(inter, cols, reinterpret_cast<T*>(dst + std::size_t{o - row_begin} * dst_stride), tmp,
                          phase_out.data());
    }
}

}  // namespace

// Cut to zero from |x| = 3 on, as axis_taps rounds its windows outwards and so also asks for
// inputs beyond the radius.
float lanczos3_weight(float x) { return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f; }

float triangle_weight(float x) {
    const float a = std::fabs(x);
    return a < 1.0f ? 1.0f - a : 0.0f;
}

// Maps each output's centre to the input axis, weighs the inputs around it and scales the weights
// to sum to 1. Halving 4 samples to 2 with the triangle kernel gives ratio 2 and support 2; output
// 0 has its centre at 1.0 and its window [-1, 3) is clamped to [0, 3). The weights 0.75, 0.75 and
// 0.25 are divided by 1.75 to become about 0.43, 0.43 and 0.14.
AxisTaps axis_taps(std::uint32_t n, std::uint32_t m, ResampleKernel kernel, std::uint32_t out_begin,
                   std::uint32_t out_end) {
    AxisTaps taps;
    taps.out_begin = out_begin;
    taps.out_end = out_end;
    const std::uint32_t size = out_end - out_begin;
    taps.first.resize(size);
    taps.count.resize(size);
    taps.offset.resize(size);
    const bool lanczos = kernel == ResampleKernel::lanczos3;
    const float radius = lanczos ? 3.0f : 1.0f;
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    // Shrinking widens the kernel so that every input counts; enlarging keeps its natural width.
    // Lanczos from 100 to 50 reaches 6 inputs to each side, from 50 to 100 only 3.
    const float s = ratio < 1.0f ? 1.0f : ratio;
    const float support = radius * s;
    const std::int64_t last = std::int64_t{n} - 1;
    taps.lo = n;
    taps.hi = 0;
    for (std::uint32_t k = 0; k < size; ++k) {
        // Uses the position on the full axis, not in the window, so a window's taps equal those of
        // the whole picture and tiles meet without seams.
        const float c = (static_cast<float>(out_begin + k) + 0.5f) * ratio;
        const std::int64_t i0 = std::clamp(static_cast<std::int64_t>(std::floor(c - support)), std::int64_t{0}, last);
        // At least i0 + 1, so an output always has one tap or more, even at the far edge.
        const std::int64_t i1 = std::clamp(static_cast<std::int64_t>(std::ceil(c + support)), i0 + 1, std::int64_t{n});
        // Input i has its centre at i + 0.5; moving the half over to c lets the loop use plain
        // indices.
        const float cc = c - 0.5f;
        const std::size_t at = taps.weights.size();
        float sum = 0.0f;
        for (std::int64_t i = i0; i < i1; ++i) {
            const float x = (static_cast<float>(i) - cc) / s;
            const float w = lanczos ? lanczos3_weight(x) : triangle_weight(x);
            taps.weights.push_back(w);
            sum = sum + w;
        }
        // Without this, windows cut off at an edge would sum to less or more than 1 and the border
        // would change brightness.
        for (std::size_t i = at; i < taps.weights.size(); ++i) taps.weights[i] = taps.weights[i] / sum;
        taps.first[k] = static_cast<std::uint32_t>(i0);
        taps.count[k] = static_cast<std::uint32_t>(i1 - i0);
        taps.offset[k] = static_cast<std::uint32_t>(at);
        taps.lo = std::min(taps.lo, static_cast<std::uint32_t>(i0));
        taps.hi = std::max(taps.hi, static_cast<std::uint32_t>(i1));
    }
    // With no outputs lo would still be n and hi 0, and the unsigned hi - lo in run_rows would
    // wrap to a huge span.
    if (size == 0) taps.lo = 0;
    find_periodic_stretch(taps, n, m);
    return taps;
}

namespace {

// Tap sets made recently, shared: a tiled job asks for the same few sets for every band.
// Small sets cost less to make than to look up and are not kept.
std::shared_ptr<const AxisTaps> shared_taps(std::uint32_t n, std::uint32_t m, ResampleKernel kernel,
                                            std::uint32_t out_begin, std::uint32_t out_end) {
    constexpr std::uint32_t kKeptFrom = 64;  // outputs
    constexpr std::size_t kKept = 8;
    if (out_end - out_begin < kKeptFrom) {
        return std::make_shared<const AxisTaps>(axis_taps(n, m, kernel, out_begin, out_end));
    }
    struct Entry {
        std::uint32_t n, m, begin, end;
        ResampleKernel kernel;
        std::shared_ptr<const AxisTaps> taps;
    };
    // Shared by all threads and reached only with the mutex held. The returned shared_ptr keeps a
    // tap set alive for its users after it has been dropped from the list.
    static std::mutex mutex;
    static std::vector<Entry> kept;  // most recent last
    auto same = [&](const Entry& e) {
        return e.n == n && e.m == m && e.begin == out_begin && e.end == out_end && e.kernel == kernel;
    };
    {
        const std::lock_guard lock(mutex);
        if (const auto it = std::find_if(kept.begin(), kept.end(), same); it != kept.end()) {
            // Moves the hit to the end, so the front stays the least recently used entry, the one
            // dropped when the list is full.
            std::rotate(it, it + 1, kept.end());
            return kept.back().taps;
        }
    }
    // Made without the lock, so other threads can look up their sets meanwhile. Two threads may
    // then make the same set, so the list is searched again before adding; the later one still
    // returns its own, equal copy.
    auto made = std::make_shared<const AxisTaps>(axis_taps(n, m, kernel, out_begin, out_end));
    const std::lock_guard lock(mutex);
    if (std::find_if(kept.begin(), kept.end(), same) == kept.end()) {
        if (kept.size() == kKept) kept.erase(kept.begin());
        kept.push_back({n, m, out_begin, out_end, kernel, made});
    }
    return made;
}

}  // namespace

RowResampler::RowResampler(SourceRegion region, const AxisTaps& rows, const AxisTaps& columns)
    : region_(region), rows_(rows), columns_(columns) {}

// Picks sample type and channel count once per call, so the inner loops have both as compile-time
// constants.
void RowResampler::run(std::uint32_t row_begin, std::uint32_t row_end, std::uint8_t* dst, std::size_t dst_stride,
                       std::vector<float>& scratch) const {
    using L = PixelLayout;
    switch (region_.image->layout()) {
        case L::L8:
            return run_rows<std::uint8_t, 1>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::La8:
            return run_rows<std::uint8_t, 2>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::Rgb8:
            return run_rows<std::uint8_t, 3>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::Rgba8:
            return run_rows<std::uint8_t, 4>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::L16:
            return run_rows<std::uint16_t, 1>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::La16:
            return run_rows<std::uint16_t, 2>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::Rgb16:
            return run_rows<std::uint16_t, 3>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::Rgba16:
            return run_rows<std::uint16_t, 4>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::Rgb32F:
            return run_rows<float, 3>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
        case L::Rgba32F:
            return run_rows<float, 4>(region_, rows_, columns_, row_begin, row_end, dst, dst_stride, scratch);
    }
}

Status resample_rows_parallel(const RowResampler& resampler, std::uint32_t rows, std::uint8_t* dst,
                              std::size_t dst_stride, unsigned max_threads) {
    // The whole range runs in one go on the calling thread, with a scratch buffer taken from that
    // thread, and the scheduler is not involved.
    if (max_threads == 1) {
        struct RowScratch;
        resampler.run(0, rows, dst, dst_stride, platform::thread_scratch<std::vector<float>, RowScratch>());
        return {};
    }
    // Rounded up, so a partial last band counts; 0 rows make 0 bands.
    const std::size_t bands = (std::size_t{rows} + kBandRows - 1) / kBandRows;
    const std::vector<std::size_t> order = platform::spread_order(bands, platform::parallel_width(bands, max_threads));
    return platform::for_each_item(bands, max_threads, [&](std::size_t i, std::vector<float>& scratch) {
        // Items are taken in the order spread_order gives, not top to bottom. The order does not
        // affect the pixels, since each band depends only on the source and the taps.
        const std::size_t band = order[i];
        const auto begin = static_cast<std::uint32_t>(band * kBandRows);
        const std::uint32_t end = std::min(rows, begin + kBandRows);
        resampler.run(begin, end, dst + std::size_t{begin} * dst_stride, dst_stride, scratch);
    });
}

Status resample_into(const RasterImage& source, PixelWindow from, std::uint32_t out_w, std::uint32_t out_h,
                     PixelWindow window, std::uint8_t* dst, std::size_t stride, ResampleKernel kernel,
                     unsigned max_threads) {
    if (window.width == 0 || window.height == 0 || from.width == 0 || from.height == 0) return {};
    return guarded([&]() -> Status {
        // Compares the full output size with the rectangle, not the window's, so a window of an
        // unresized picture is also copied, offset by both from and window.
        if (out_w == from.width && out_h == from.height) {
            const std::size_t pixel = bytes_per_pixel(source.layout());
            for (std::uint32_t r = 0; r < window.height; ++r) {
                std::memcpy(dst + r * stride,
                            source.row(from.y + window.y + r) + std::size_t{from.x + window.x} * pixel,
                            std::size_t{window.width} * pixel);
            }
            return {};
        }
        // These two pointers must live until the rows are done: RowResampler holds plain
        // references to the tap sets.
        const auto rows = shared_taps(from.height, out_h, kernel, window.y, window.y + window.height);
        const auto cols = shared_taps(from.width, out_w, kernel, window.x, window.x + window.width);
        // held_from and ring_rows keep their zero defaults, as the source holds all rows of the
        // rectangle.
        const RowResampler resampler({&source, from.x, from.y, from.width, from.height}, *rows, *cols);
        return resample_rows_parallel(resampler, window.height, dst, stride, max_threads);
    });
}

Status resample_into(const RasterImage& source, std::uint32_t out_w, std::uint32_t out_h, PixelWindow window,
                     std::uint8_t* dst, std::size_t stride, ResampleKernel kernel, unsigned max_threads) {
    return resample_into(source, {0, 0, source.width(), source.height()}, out_w, out_h, window, dst, stride, kernel,
                         max_threads);
}

Result<RasterImage> resample_parallel(const RasterImage& source, std::uint32_t width, std::uint32_t height,
                                      ResampleKernel kernel, unsigned max_threads) {
    return guarded([&]() -> Result<RasterImage> {
        // Returned before any taps are made, since axis_taps needs at least one sample on both
        // sides.
        if (source.empty() || width == 0 || height == 0) return RasterImage(width, height, source.layout());
        // Clearing would be wasted work, because the window below covers the whole picture.
        RasterImage out(width, height, source.layout(), RasterImage::Init::uninitialized);
        VELMORA_TRY(resample_into(source, width, height, {0, 0, width, height}, out.data(), out.row_bytes(), kernel,
                                  max_threads));
        return out;
    });
}

Result<RasterImage> resample(const RasterImage& source, std::uint32_t width, std::uint32_t height,
                             ResampleKernel kernel) {
    return resample_parallel(source, width, height, kernel, 0);
}

void overlay_onto_transparent(RasterImage& tile) {
    if (tile.layout() != PixelLayout::Rgba8) return;
    // What source-over makes of colour v at alpha a (0 < a < 255) onto (0, 0, 0, 0), in the float
    // arithmetic of the whole formula: there a_c = 0, so a = a_t and the colour is (c_t * a_t) / a_t.
    struct Table {
        std::uint8_t colour[256][256];
        std::uint8_t alpha[256];
        Table() {
            // Alpha 0 and 255 are left out because the loop below handles them before any lookup;
            // at 0 the formula would also divide by zero.
            for (int at = 1; at < 255; ++at) {
                const float a_t = static_cast<float>(at) / 255.0f;
                const float a_c = 0.0f;
                const float a = (a_t + a_c) - (a_t * a_c);
                // The cast cuts off the fraction instead of rounding, here and for the colours, so
                // a float result just under a whole number lands one lower. That is why
                // half-transparent pixels go through the table instead of staying as they are.
                alpha[at] = static_cast<std::uint8_t>(255.0f * a);
                for (int v = 0; v < 256; ++v) {
                    const float c_t = static_cast<float>(v) / 255.0f;
                    const float c_c = 0.0f;
                    colour[at][v] =
                        static_cast<std::uint8_t>(255.0f * (((c_t * a_t) + ((c_c * a_c) * (1.0f - a_t))) / a));
                }
            }
        }
    };
    // Built once, on the first call that gets here; the language makes other threads wait until it
    // is complete.
    static const Table table;
    for (std::uint32_t row = 0; row < tile.height(); ++row) {
        std::uint8_t* t = tile.row(row);
        for (std::uint32_t i = 0; i < tile.width(); ++i, t += 4) {
            const std::uint8_t at = t[3];
            if (at == 255) continue;
            // Colour hidden under zero alpha is wiped too, to match a cleared canvas.
            if (at == 0) {
                std::memset(t, 0, 4);
                continue;
            }
            // One row of the table holds all 256 colour values for this alpha. It must be chosen
            // before t[3] is overwritten, hence the copy in at.
            const std::uint8_t* c = table.colour[at];
            t[0] = c[t[0]];
            t[1] = c[t[1]];
            t[2] = c[t[2]];
            t[3] = table.alpha[at];
        }
    }
}

}  // namespace velmora::image
