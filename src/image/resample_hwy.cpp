// Per-processor variants of the weighted-row loop; see resample_simd.h.
#include <algorithm>

#include "image/resample_simd.h"

#undef HWY_TARGET_INCLUDE
// The arithmetic of resampling, built once per instruction set: foreach_target.h includes this
// file again for each target, and the part under HWY_ONCE is built a single time and picks a
// variant at run time. weighted_rows sums whole rows into floats, pixel_taps sums neighbouring
// pixels within a float row, and to_samples turns the sums back into the source's sample type.
// Vector and scalar loops do the same operations in the same order, so a value does not depend on
// which loop produced it.
#define HWY_TARGET_INCLUDE "image/resample_hwy.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

// Enables the current target's instructions for the functions up to HWY_AFTER_NAMESPACE. They may
// run only on processors that have those instructions, so outside callers go through the
// dispatching functions at the end.
HWY_BEFORE_NAMESPACE();
namespace velmora::image::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

template <class D, class T>
HWY_INLINE hn::Vec<D> load_as_float(D df, const T* p) {
    // A four-byte T is float and loads directly; u8 and u16 samples widen through i32, and float
    // holds all of them exactly.
    if constexpr (sizeof(T) == 4) {
        return hn::LoadU(df, p);
    } else {
        // dn has as many lanes as df but narrower ones, so with 8 float lanes a u8 load reads 8
        // bytes, not a full vector, and stays within the samples the caller counted.
        const hn::Rebind<T, D> dn;
        const hn::Rebind<std::int32_t, D> di;
        return hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(dn, p)));
    }
}

// Mul then Add, never fused: the sums must round exactly as the scalar code's.
template <class T>
HWY_INLINE void weighted_rows_impl(const T* base, std::size_t stride, std::uint32_t taps, const float* weights,
                                   std::size_t n, float* out) {
    const hn::ScalableTag<float> df;
    const std::size_t lanes = hn::Lanes(df);
    std::size_t k = 0;
    // Four independent sums stay in registers down all the taps, and out is written once per
    // block. With 8 lanes and n = 77, this loop covers 64 values, the next one 8 and the scalar
    // tail 5.
    for (; k + 4 * lanes <= n; k += 4 * lanes) {
        auto a0 = hn::Zero(df), a1 = hn::Zero(df), a2 = hn::Zero(df), a3 = hn::Zero(df);
        const T* p = base + k;
        // stride counts elements of T, not bytes. With taps 0 the sums stay zero.
        for (std::uint32_t t = 0; t < taps; ++t, p += stride) {
            const auto w = hn::Set(df, weights[t]);
            a0 = hn::Add(a0, hn::Mul(load_as_float(df, p), w));
            a1 = hn::Add(a1, hn::Mul(load_as_float(df, p + lanes), w));
            a2 = hn::Add(a2, hn::Mul(load_as_float(df, p + 2 * lanes), w));
            a3 = hn::Add(a3, hn::Mul(load_as_float(df, p + 3 * lanes), w));
        }
        hn::StoreU(a0, df, out + k);
        hn::StoreU(a1, df, out + k + lanes);
        hn::StoreU(a2, df, out + k + 2 * lanes);
        hn::StoreU(a3, df, out + k + 3 * lanes);
    }
    for (; k + lanes <= n; k += lanes) {
        auto a = hn::Zero(df);
        const T* p = base + k;
        for (std::uint32_t t = 0; t < taps; ++t, p += stride) {
            a = hn::Add(a, hn::Mul(load_as_float(df, p), hn::Set(df, weights[t])));
        }
        hn::StoreU(a, df, out + k);
    }
    for (; k < n; ++k) {
        float a = 0.0f;
        const T* p = base + k;
        // Same order and separate rounding as the vector loops: whether a column lands in this
        // tail depends on n and the lane count, and its value must not.
        for (std::uint32_t t = 0; t < taps; ++t, p += stride) a = a + static_cast<float>(*p) * weights[t];
        out[k] = a;
    }
}

// Clamped to [0, top], halves rounded away from zero (the clamp makes every value >= 0).
template <class T>
HWY_INLINE void to_samples_impl(const float* in, std::size_t n, T* out) {
    const hn::ScalableTag<float> df;
    const hn::Rebind<std::int32_t, decltype(df)> di;
    const hn::Rebind<T, decltype(df)> dt;
    const std::size_t lanes = hn::Lanes(df);
    constexpr float top = sizeof(T) == 1 ? 255.0f : 65535.0f;
    const auto zero = hn::Zero(df);
    const auto max = hn::Set(df, top);
    const auto half = hn::Set(df, 0.5f);
    const auto one = hn::Set(df, 1.0f);
    std::size_t k = 0;
    for (; k + lanes <= n; k += lanes) {
        // Clamping comes first so that the integer conversions below stay in range; rounding
        // cannot leave it again, as top is itself whole.
        const auto v = hn::Min(hn::Max(hn::LoadU(df, in + k), zero), max);
        const auto whole = hn::Floor(v);
        // The fraction is compared instead of flooring v + 0.5, because that addition can itself
        // round up: 0.49999997 + 0.5 gives 1.0 in float. Here 2.5 has whole 2 and fraction 0.5,
        // giving 3.
        const auto up = hn::IfThenElseZero(hn::Ge(hn::Sub(v, whole), half), one);
        const auto rounded = hn::Add(whole, up);
        if constexpr (sizeof(T) == 1) {
            // U8FromU32 wants values in [0, 255] (the scalar target saturates anything else).
            const hn::RebindToUnsigned<decltype(df)> du;
            hn::StoreU(hn::U8FromU32(hn::BitCast(du, hn::ConvertTo(di, rounded))), dt, out + k);
        } else {
            hn::StoreU(hn::DemoteTo(dt, hn::ConvertTo(di, rounded)), dt, out + k);
        }
    }
    for (; k < n; ++k) {
        const float v = in[k];
        // The negated test also sends NaN to 0, so the cast below sees only values in [0, top].
        float c = !(v > 0.0f) ? 0.0f : v >= top ? top : v;
        // Truncation equals floor here because c is not negative.
        const float whole = static_cast<float>(static_cast<std::int32_t>(c));
        out[k] = static_cast<T>(whole + (c - whole >= 0.5f ? 1.0f : 0.0f));
    }
}

// HWY_EXPORT needs one plain function name per table, hence these non-template wrappers.
void to_samples_u8(const float* in, std::size_t n, std::uint8_t* out) { to_samples_impl(in, n, out); }
void to_samples_u16(const float* in, std::size_t n, std::uint16_t* out) { to_samples_impl(in, n, out); }

// The buffers must not overlap: output advances 4 bytes per pixel and input 3, so expanding in
// place would overwrite pixels not yet read.
void expand_rgb8_impl(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba) {
    const hn::ScalableTag<std::uint8_t> d;
    const std::size_t lanes = hn::Lanes(d);
    const auto opaque = hn::Set(d, 255);
    std::size_t i = 0;
    for (; i + lanes <= pixels; i += lanes) {
        hn::Vec<decltype(d)> r, g, b;
        hn::LoadInterleaved3(d, rgb + 3 * i, r, g, b);
        hn::StoreInterleaved4(r, g, b, opaque, d, rgba + 4 * i);
    }
    for (; i < pixels; ++i) {
        rgba[4 * i] = rgb[3 * i];
        rgba[4 * i + 1] = rgb[3 * i + 1];
        rgba[4 * i + 2] = rgb[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
}

void pixel_taps_impl(const float* inter, unsigned channels, const std::uint32_t* first, const std::uint32_t* count,
                     const std::uint32_t* offset, const float* weights, std::uint32_t lo, std::uint32_t j0,
                     std::uint32_t j1, float* sums) {
#if HWY_TARGET == HWY_SCALAR
    // The scalar target has one lane and no four-lane vectors, so channels are summed one by one;
    // acc allows at most 4.
    for (std::uint32_t j = j0; j < j1; ++j) {
        const float* w = weights + offset[j];
        const float* p = inter + std::size_t{first[j] - lo} * channels;
        float acc[4] = {};
        for (std::uint32_t t = 0; t < count[j]; ++t, p += channels) {
            for (unsigned c = 0; c < channels; ++c) acc[c] = acc[c] + p[c] * w[t];
        }
        for (unsigned c = 0; c < channels; ++c) sums[std::size_t{j} * channels + c] = acc[c];
    }
#else
    // One pixel's channels side by side; a fourth lane of three-channel pixels is never kept.
    const hn::FixedTag<float, 4> d;
    for (std::uint32_t j = j0; j < j1; ++j) {
        const float* w = weights + offset[j];
        // inter starts at input column lo, so first[j] must not be below it: with lo 10, first[j]
        // 12 and 4 channels, reading starts at inter + 8.
        const float* p = inter + std::size_t{first[j] - lo} * channels;
        auto acc = hn::Zero(d);
        for (std::uint32_t t = 0; t < count[j]; ++t, p += channels) {
            acc = hn::Add(acc, hn::Mul(hn::LoadU(d, p), hn::Set(d, w[t])));
        }
        // With 3 channels the fourth lane spills onto the next pixel's first channel, which that
        // pixel's own store then replaces. Pixels must therefore go in ascending j, and so must
        // separate ranges of one row. sums is indexed by j itself, not j - j0.
        hn::StoreU(acc, d, sums + std::size_t{j} * channels);
    }
#endif
}

void weighted_rows_u8(const std::uint8_t* base, std::size_t stride, std::uint32_t taps, const float* weights,
                      std::size_t n, float* out) {
    weighted_rows_impl(base, stride, taps, weights, n, out);
}
void weighted_rows_u16(const std::uint16_t* base, std::size_t stride, std::uint32_t taps, const float* weights,
                       std::size_t n, float* out) {
    weighted_rows_impl(base, stride, taps, weights, n, out);
}
void weighted_rows_f32(const float* base, std::size_t stride, std::uint32_t taps, const float* weights, std::size_t n,
                       float* out) {
    weighted_rows_impl(base, stride, taps, weights, n, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace velmora::image::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace velmora::image::simd {

// Each export builds a table of one function's variants across the targets, which
// HWY_DYNAMIC_DISPATCH indexes by the running processor.
HWY_EXPORT(weighted_rows_u8);
HWY_EXPORT(weighted_rows_u16);
HWY_EXPORT(weighted_rows_f32);
HWY_EXPORT(to_samples_u8);
HWY_EXPORT(to_samples_u16);
HWY_EXPORT(expand_rgb8_impl);
HWY_EXPORT(pixel_taps_impl);

void pixel_taps(const float* inter, unsigned channels, const std::uint32_t* first, const std::uint32_t* count,
                const std::uint32_t* offset, const float* weights, std::uint32_t lo, std::uint32_t j0, std::uint32_t j1,
                float* sums) {
    // The variant is looked up on every call, so long ranges per call cost less than many short
    // ones.
    HWY_DYNAMIC_DISPATCH(pixel_taps_impl)(inter, channels, first, count, offset, weights, lo, j0, j1, sums);
}

void expand_rgb8_to_rgba8(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba) {
    HWY_DYNAMIC_DISPATCH(expand_rgb8_impl)(rgb, pixels, rgba);
}

void to_samples(const float* in, std::size_t n, std::uint8_t* out) { HWY_DYNAMIC_DISPATCH(to_samples_u8)(in, n, out); }
void to_samples(const float* in, std::size_t n, std::uint16_t* out) {
    HWY_DYNAMIC_DISPATCH(to_samples_u16)(in, n, out);
}
// Float output keeps sums outside the usual range, such as negative ones from a kernel's negative
// weights.
void to_samples(const float* in, std::size_t n, float* out) { std::copy(in, in + n, out); }

// The overload chosen by sample type selects the matching table.
void weighted_rows(const std::uint8_t* base, std::size_t stride, std::uint32_t taps, const float* weights,
                   std::size_t n, float* out) {
    HWY_DYNAMIC_DISPATCH(weighted_rows_u8)(base, stride, taps, weights, n, out);
}
void weighted_rows(const std::uint16_t* base, std::size_t stride, std::uint32_t taps, const float* weights,
                   std::size_t n, float* out) {
    HWY_DYNAMIC_DISPATCH(weighted_rows_u16)(base, stride, taps, weights, n, out);
}
void weighted_rows(const float* base, std::size_t stride, std::uint32_t taps, const float* weights, std::size_t n,
                   float* out) {
    HWY_DYNAMIC_DISPATCH(weighted_rows_f32)(base, stride, taps, weights, n, out);
}

}  // namespace velmora::image::simd
#endif
