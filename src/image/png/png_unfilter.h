#pragma once
// Reversing PNG row filters (bit depths 8 and 16, 1 to 8 bytes per pixel), shared by the PNG
// decoders. Paeth and Average run pixel by pixel with SSE2 where the target has it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::image::detail {
namespace png_filters {

[[maybe_unused]] inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int pa = std::abs(int{b} - int{c});
    const int pb = std::abs(int{a} - int{c});
    const int pc = std::abs(int{a} + int{b} - 2 * int{c});
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

#if defined(__SSE2__)
// One pixel of up to 8 bytes in the low half of a register, widened to 16-bit lanes.
template <unsigned B>
inline __m128i load_pixel(const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, B);
    return _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<long long>(v)), _mm_setzero_si128());
}

template <unsigned B>
inline void store_pixel(std::uint8_t* p, __m128i v) {
    const auto packed = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(v, v)));
    std::memcpy(p, &packed, B);
}

inline __m128i abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

inline __m128i select16(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Of left a, above b and above-left c (16-bit lanes), the one nearest to a + b - c; ties go to
// a, then b.
inline __m128i paeth_predictor(__m128i a, __m128i b, __m128i c) {
    const __m128i ds = _mm_sub_epi16(b, c);
    const __m128i es = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(ds);
    const __m128i pb = abs16(es);
    const __m128i pc = abs16(_mm_add_epi16(ds, es));
    const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
    return select16(_mm_cmpeq_epi16(pa, smallest), a, select16(_mm_cmpeq_epi16(pb, smallest), b, c));
}

// Paeth, Average and Sub work pixel by pixel (each needs the pixel just made), all bytes of a
// pixel at once. A 3- or 6-byte pixel moves as 4 or 8 bytes (one instruction each) while the
// row has room: the extra byte is the next pixel's, stored over by it. `in` and `out` must not
// overlap.
template <unsigned B, class Step>
inline void by_pixel(std::size_t n, Step step) {
    constexpr unsigned W = std::bit_ceil(B);
    std::size_t i = 0;
    if constexpr (W != B) {
        for (; i + W <= n; i += B) step.template operator()<W>(i);
    }
    for (; i < n; i += B) step.template operator()<B>(i);
}

template <unsigned B>
inline void unfilter_paeth(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    const __m128i mask = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
    by_pixel<B>(n, [&]<unsigned W>(std::size_t i) {
        const __m128i b = load_pixel<W>(prev + i);
        const __m128i x = load_pixel<W>(in + i);
        const __m128i nearest = paeth_predictor(a, b, c);
        a = _mm_and_si128(_mm_add_epi16(nearest, x), mask);
        store_pixel<W>(out + i, a);
        c = b;
    });
}

// Two rows both filtered with Paeth, pixels of at most 4 bytes: the second row runs one pixel
// behind the first in the upper half of the same registers, so one chain of instructions makes
// a pixel of each. Its pixel above is then the first row's pixel just made, still in a register.
// The rows must not overlap `in0`, `in1` or `prev`.
template <unsigned B>
inline void unfilter_paeth_pair(const std::uint8_t* in0, const std::uint8_t* in1, const std::uint8_t* prev,
                                std::uint8_t* out0, std::uint8_t* out1, std::size_t n) {
    static_assert(B <= 4);
    constexpr unsigned W = std::bit_ceil(B);
    const std::size_t pixels = n / B;
    const __m128i mask = _mm_set1_epi16(0xff);
    // a: the pixels made last (left of this step's); b: those above this step's; c: above-left.
    __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
    auto step = [&](__m128i above, __m128i x) {
        const __m128i c = b;
        b = _mm_unpacklo_epi64(above, a);
        const __m128i nearest = paeth_predictor(a, b, c);
        a = _mm_and_si128(_mm_add_epi16(nearest, x), mask);
    };
    // The first row's first pixel; nothing lies left of the second row's.
    step(load_pixel<B>(prev), load_pixel<B>(in0));
    if (pixels > 1) store_pixel<W>(out0, a);
    else store_pixel<B>(out0, a);
    a = _mm_unpacklo_epi64(a, _mm_setzero_si128());
    std::size_t p = 1;
    // W bytes a pixel while both rows have room for them.
    for (; p * B + W <= n; ++p) {
        const std::size_t at = p * B;
        step(load_pixel<W>(prev + at), _mm_unpacklo_epi64(load_pixel<W>(in0 + at), load_pixel<W>(in1 + at - B)));
        store_pixel<W>(out0 + at, a);
        store_pixel<W>(out1 + at - B, _mm_unpackhi_epi64(a, a));
    }
    for (; p < pixels; ++p) {
        const std::size_t at = p * B;
        step(load_pixel<B>(prev + at), _mm_unpacklo_epi64(load_pixel<B>(in0 + at), load_pixel<B>(in1 + at - B)));
        store_pixel<B>(out0 + at, a);
        store_pixel<B>(out1 + at - B, _mm_unpackhi_epi64(a, a));
    }
    // The second row's last pixel.
    step(_mm_setzero_si128(), _mm_unpacklo_epi64(_mm_setzero_si128(), load_pixel<B>(in1 + n - B)));
    store_pixel<B>(out1 + n - B, _mm_unpackhi_epi64(a, a));
}

template <unsigned B>
inline void unfilter_average(const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out, std::size_t n) {
    const __m128i mask = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128();
    by_pixel<B>(n, [&]<unsigned W>(std::size_t i) {
        const __m128i b = load_pixel<W>(prev + i);
        const __m128i x = load_pixel<W>(in + i);
        a = _mm_and_si128(_mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1)), mask);
        store_pixel<W>(out + i, a);
    });
}

template <unsigned B>
inline void unfilter_sub(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    const __m128i mask = _mm_set1_epi16(0xff);
    __m128i a = _mm_setzero_si128();
    by_pixel<B>(n, [&]<unsigned W>(std::size_t i) {
        a = _mm_and_si128(_mm_add_epi16(load_pixel<W>(in + i), a), mask);
        store_pixel<W>(out + i, a);
    });
}
#endif

// Reverses one row's filter; `prev` is the previous unfiltered row (zeros for the first).
template <unsigned B>
inline bool unfilter_row(std::uint8_t filter, const std::uint8_t* in, const std::uint8_t* prev, std::uint8_t* out,
                         std::size_t n) {
    switch (filter) {
        case 0: std::memcpy(out, in, n); return true;
        case 1:
#if defined(__SSE2__)
            unfilter_sub<B>(in, out, n);
#else
            for (std::size_t i = 0; i < B; ++i) out[i] = in[i];
            for (std::size_t i = B; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + out[i - B]);
#endif
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
            return true;
        case 3:
#if defined(__SSE2__)
            unfilter_average<B>(in, prev, out, n);
#else
            for (std::size_t i = 0; i < B; ++i) out[i] = static_cast<std::uint8_t>(in[i] + (prev[i] >> 1));
            for (std::size_t i = B; i < n; ++i) {
                out[i] = static_cast<std::uint8_t>(in[i] + ((unsigned{out[i - B]} + prev[i]) >> 1));
            }
#endif
            return true;
        case 4:
#if defined(__SSE2__)
            unfilter_paeth<B>(in, prev, out, n);
#else
            for (std::size_t i = 0; i < B; ++i) out[i] = static_cast<std::uint8_t>(in[i] + prev[i]);
            for (std::size_t i = B; i < n; i += B) {
                for (std::size_t k = 0; k < B; ++k) {
                    out[i + k] =
                        static_cast<std::uint8_t>(in[i + k] + paeth(out[i + k - B], prev[i + k], prev[i + k - B]));
                }
            }
#endif
            return true;
        default: return false;
    }
}

using UnfilterFn = bool (*)(std::uint8_t, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t);

// Reverses the filters of `rows` rows of n bytes: filtered rows (type byte first) `in_stride`
// apart into rows `out_stride` apart, `prev` being the unfiltered row above the first (zeros for
// an image's first row). Output rows must not overlap the input or `prev`. Two Paeth rows in
// succession go together. False on an unknown filter type.
template <unsigned B>
inline bool unfilter_rows(const std::uint8_t* in, std::size_t in_stride, const std::uint8_t* prev, std::uint8_t* out,
                          std::size_t out_stride, std::size_t n, std::size_t rows) {
    for (std::size_t r = 0; r < rows;) {
        const std::uint8_t* row_in = in + r * in_stride;
        std::uint8_t* row_out = out + r * out_stride;
#if defined(__SSE2__)
        if constexpr (B <= 4) {
            if (r + 1 < rows && row_in[0] == 4 && row_in[in_stride] == 4) {
                unfilter_paeth_pair<B>(row_in + 1, row_in + in_stride + 1, prev, row_out, row_out + out_stride, n);
                prev = row_out + out_stride;
                r += 2;
                continue;
            }
        }
#endif
        if (!unfilter_row<B>(row_in[0], row_in + 1, prev, row_out, n)) return false;
        prev = row_out;
        ++r;
    }
    return true;
}

using UnfilterRowsFn = bool (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::uint8_t*, std::size_t,
                                std::size_t, std::size_t);

inline UnfilterRowsFn unfilter_rows_for(unsigned bpp) {
    switch (bpp) {
        case 1: return unfilter_rows<1>;
        case 2: return unfilter_rows<2>;
        case 3: return unfilter_rows<3>;
        case 4: return unfilter_rows<4>;
        case 6: return unfilter_rows<6>;
        case 8: return unfilter_rows<8>;
        default: return nullptr;
    }
}

inline UnfilterFn unfilter_for(unsigned bpp) {
    switch (bpp) {
        case 1: return unfilter_row<1>;
        case 2: return unfilter_row<2>;
        case 3: return unfilter_row<3>;
        case 4: return unfilter_row<4>;
        case 6: return unfilter_row<6>;
        case 8: return unfilter_row<8>;
        default: return nullptr;
    }
}

// PNG stores 16-bit samples big-endian; images hold them in the machine's order.
inline void swap16(std::uint8_t* row, std::size_t n) {
    if constexpr (std::endian::native == std::endian::big) return;
    for (std::size_t i = 0; i + 1 < n; i += 2) std::swap(row[i], row[i + 1]);
}

}  // namespace png_filters

using png_filters::swap16;
using png_filters::unfilter_for;
using png_filters::unfilter_rows_for;
using png_filters::UnfilterFn;
using png_filters::UnfilterRowsFn;

}  // namespace velmora::image::detail
