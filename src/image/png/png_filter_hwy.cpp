// Per-processor variants of the PNG row filter; see png_filter.h.
#include "image/png/png_filter.h"

#include <algorithm>
#include <array>

#include "image/png/png_unfilter.h"

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each extra processor target, so this
// path must keep pointing at this very file. That is why the scalar helpers sit behind their own
// guard and the exported function behind HWY_ONCE: both must be defined once only.
#define HWY_TARGET_INCLUDE "image/png/png_filter_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#ifndef VELMORA_PNG_FILTER_SCALAR
#define VELMORA_PNG_FILTER_SCALAR
namespace velmora::image::detail::png_filter_scalar {

// The prediction of filter f (1 Sub, 2 Up, 3 Average, 4 Paeth) from left a, above b, above-left c.
inline std::uint8_t predict(unsigned f, unsigned a, unsigned b, unsigned c) {
    switch (f) {
        case 1: return static_cast<std::uint8_t>(a);
        case 2: return static_cast<std::uint8_t>(b);
        // The sum is taken in unsigned, not in a byte, so it keeps its ninth bit: 255 and 255 give
        // 510 >> 1 = 255.
        case 3: return static_cast<std::uint8_t>((a + b) >> 1);
        case 4:
            return png_filters::paeth(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                      static_cast<std::uint8_t>(c));
        default: return 0;
    }
}

// The size of v read as a signed byte, the smaller of v and 256 - v: 0xFD stands for -3 and gives
// 3, while 0x80 gives 128.
inline std::uint32_t magnitude(std::uint8_t v) {
    const auto neg = static_cast<std::uint8_t>(-v);
    return v < neg ? v : neg;
}

}  // namespace velmora::image::detail::png_filter_scalar
#endif

HWY_BEFORE_NAMESPACE();
namespace velmora::image::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
namespace scalar = png_filter_scalar;

using D8 = hn::ScalableTag<std::uint8_t>;
using V8 = hn::Vec<D8>;

// One of the two saturated differences is zero, so Or yields the other: 3 and 10 give 0 | 7 = 7.
HWY_INLINE V8 abs_diff(V8 x, V8 y) { return hn::Or(hn::SaturatedSub(x, y), hn::SaturatedSub(y, x)); }

// AverageRound rounds up but PNG's Average rounds down, so 1 is taken off when the sum is odd,
// which is when the low bits differ: 3 and 4 give 4 - 1 = 3.
HWY_INLINE V8 floor_average(D8 d, V8 a, V8 b) {
    return hn::Sub(hn::AverageRound(a, b), hn::And(hn::Xor(a, b), hn::Set(d, 1)));
}

HWY_INLINE V8 paeth(D8 d, V8 a, V8 b, V8 c) {
    const V8 pa = abs_diff(b, c);
    const V8 pb = abs_diff(a, c);
    // |a + b - 2c| = |(a - c) + (b - c)|: the sum of the two distances when both point the same way,
    // else their difference. A sum above 255 only needs to compare as larger than both.
    const V8 opposite = hn::Xor(hn::VecFromMask(d, hn::Gt(c, a)), hn::VecFromMask(d, hn::Gt(c, b)));
    // With a = 10, b = 20, c = 12: pa = 8 and pb = 2 lie on opposite sides of c, so pc = 6 and b
    // is predicted. If a or b equals c, one distance is 0 and both branches agree.
    const V8 pc = hn::IfThenElse(hn::MaskFromVec(opposite), abs_diff(pa, pb), hn::SaturatedAdd(pa, pb));
    // The comparisons are strict so that ties go to a, then b, then c, the order PNG requires.
    const auto not_a = hn::Or(hn::Gt(pa, pb), hn::Gt(pa, pc));
    return hn::IfThenElse(not_a, hn::IfThenElse(hn::Gt(pb, pc), c, b), a);
}

HWY_INLINE V8 magnitude(V8 v) { return hn::Min(v, hn::Sub(hn::Zero(D8()), v)); }

// Bytes x of row: cur, left = cur - bpp, above = prev, above-left = prev - bpp (zeros before the row).
struct Row {
    const std::uint8_t* cur;
    const std::uint8_t* prev;
    std::size_t n;
    std::size_t b;  // bytes per pixel, at most n

    // Missing neighbours count as zero, including the whole row above when prev is null. One row
    // mixes bytes from here with bytes from the vector loops, so both must predict alike.
    std::uint8_t scalar_filtered(unsigned f, std::size_t x) const {
        const unsigned a = x >= b ? cur[x - b] : 0;
        const unsigned c = x >= b && prev ? prev[x - b] : 0;
        const unsigned up = prev ? prev[x] : 0;
        return static_cast<std::uint8_t>(cur[x] - scalar::predict(f, a, up, c));
    }
};

// Costs of None and Sub, and with `all` of Up, Average and Paeth too.
HWY_INLINE std::array<std::uint64_t, 5> costs(const Row& row, bool all) {
    const D8 d;
    const hn::Repartition<std::uint64_t, D8> d64;
    const std::size_t lanes = hn::Lanes(d);
    const unsigned kinds = all ? 5 : 2;
    std::array<std::uint64_t, 5> sum{};
    std::size_t x = 0;
    // The first pixel goes byte by byte, because a vector load at x - b would start before the
    // row.
    for (; x < row.b && x < row.n; ++x) {
        for (unsigned f = 0; f < kinds; ++f) sum[f] += scalar::magnitude(row.scalar_filtered(f, x));
    }
    auto s0 = hn::Zero(d64), s1 = hn::Zero(d64), s2 = hn::Zero(d64), s3 = hn::Zero(d64), s4 = hn::Zero(d64);
    for (; x + lanes <= row.n; x += lanes) {
        const V8 cur = hn::LoadU(d, row.cur + x);
        const V8 a = hn::LoadU(d, row.cur + x - row.b);
        // SumsOf8 adds each group of eight bytes into a 64-bit lane, so the running totals do not
        // overflow.
        s0 = hn::Add(s0, hn::SumsOf8(magnitude(cur)));
        s1 = hn::Add(s1, hn::SumsOf8(magnitude(hn::Sub(cur, a))));
        // Unlike the scalar path, these loads do not check prev, so it must be a real row whenever
        // `all` is set.
        if (all) {
            const V8 b = hn::LoadU(d, row.prev + x);
            const V8 c = hn::LoadU(d, row.prev + x - row.b);
            s2 = hn::Add(s2, hn::SumsOf8(magnitude(hn::Sub(cur, b))));
            s3 = hn::Add(s3, hn::SumsOf8(magnitude(hn::Sub(cur, floor_average(d, a, b)))));
            s4 = hn::Add(s4, hn::SumsOf8(magnitude(hn::Sub(cur, paeth(d, a, b, c)))));
        }
    }
    sum[0] += hn::GetLane(hn::SumOfLanes(d64, s0));
    sum[1] += hn::GetLane(hn::SumOfLanes(d64, s1));
    sum[2] += hn::GetLane(hn::SumOfLanes(d64, s2));
    sum[3] += hn::GetLane(hn::SumOfLanes(d64, s3));
    sum[4] += hn::GetLane(hn::SumOfLanes(d64, s4));
    for (; x < row.n; ++x) {
        for (unsigned f = 0; f < kinds; ++f) sum[f] += scalar::magnitude(row.scalar_filtered(f, x));
    }
    return sum;
}

// Prediction uses the unfiltered bytes to the left, so out must not overlap the row being read.
HWY_INLINE void write(const Row& row, unsigned f, std::uint8_t* out) {
    const D8 d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t x = 0;
    for (; x < row.b && x < row.n; ++x) out[x] = row.scalar_filtered(f, x);
    for (; x + lanes <= row.n; x += lanes) {
        const V8 cur = hn::LoadU(d, row.cur + x);
        // Filter 0 matches none of the cases below and stores the bytes as they are.
        V8 v = cur;
        if (f == 1) v = hn::Sub(cur, hn::LoadU(d, row.cur + x - row.b));
        if (f == 2) v = hn::Sub(cur, hn::LoadU(d, row.prev + x));
        if (f == 3) {
            v = hn::Sub(cur, floor_average(d, hn::LoadU(d, row.cur + x - row.b), hn::LoadU(d, row.prev + x)));
        }
        if (f == 4) {
            v = hn::Sub(cur, paeth(d, hn::LoadU(d, row.cur + x - row.b), hn::LoadU(d, row.prev + x),
                                   hn::LoadU(d, row.prev + x - row.b)));
        }
        hn::StoreU(v, d, out + x);
    }
    for (; x < row.n; ++x) out[x] = row.scalar_filtered(f, x);
}

void filter_row_impl(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, unsigned bpp, bool standalone,
                     std::uint8_t* out) {
    // Dropping prev here makes the scalar code see zeros above a standalone row, whatever the
    // caller passed.
    const Row row{cur, standalone ? nullptr : prev, n, std::min<std::size_t>(bpp, n)};
    const auto sum = costs(row, !standalone);
    unsigned best = 0;
    auto best_cost = static_cast<std::uint32_t>(sum[0]);
    // Costs 2 to 4 are left at zero for a standalone row and would win wrongly, so the search
    // stops at Sub.
    for (unsigned f = 1; f < (standalone ? 2u : 5u); ++f) {
        const auto c = static_cast<std::uint32_t>(sum[f]);
        if (c < best_cost) {
            best_cost = c;
            best = f;
        }
    }
    out[0] = static_cast<std::uint8_t>(best);
    write(row, best, out + 1);
}

}  // namespace HWY_NAMESPACE
}  // namespace velmora::image::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmora::image::detail {

HWY_EXPORT(filter_row_impl);

void filter_png_row(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, unsigned bpp, bool standalone,
                    std::uint8_t* out) {
    // Picks, at run time, the variant compiled for the best target the processor supports.
    HWY_DYNAMIC_DISPATCH(filter_row_impl)(cur, prev, n, bpp, standalone, out);
}

}  // namespace velmora::image::detail
#endif
