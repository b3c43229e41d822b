/*
 * Turns an image of any layout handled here into 8-bit RGB or RGBA. The public functions pick the
 * target by channel count and call convert_to, which clones an image already in that layout or
 * else switches on the source layout to choose a sample type and channel count. convert_rows then
 * cuts the picture into pieces that run in parallel, and convert_pixels converts each piece sample
 * by sample through to8. Pieces share no output bytes, so they need no locking.
 */
#include "image/convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "image/resample_simd.h"
#include "platform/scheduler.h"

namespace velmora::image {
namespace {

// Overloads chosen by sample type, so convert_pixels can call to8 for any source. For 16 bits, 128
// gives 256 / 257 = 0 and 129 gives 257 / 257 = 1.
inline std::uint8_t to8(std::uint8_t v) { return v; }
inline std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((std::uint32_t{v} + 128) / 257); }
inline std::uint8_t to8(float v) {
    const float r = std::round(v * 255.0f);  // halves away from zero
    if (!(r > 0.0f)) return 0;               // also catches NaN
    // Both range tests must come before the cast: converting a float that does not fit the integer
    // type is undefined.
    if (r >= 255.0f) return 255;
    return static_cast<std::uint8_t>(r);
}

// Pixels per piece of work when a conversion is spread over the cores.
constexpr std::size_t kPiecePixels = std::size_t{1} << 18;

template <class T, unsigned SrcCh, unsigned DstCh>
void convert_pixels(const T* in, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, in += SrcCh, out += DstCh) {
        if constexpr (SrcCh <= 2) {
            const std::uint8_t g = to8(in[0]);
            out[0] = g;
            out[1] = g;
            out[2] = g;
        } else {
            out[0] = to8(in[0]);
            out[1] = to8(in[1]);
            out[2] = to8(in[2]);
        }
        if constexpr (DstCh == 4) {
            // Alpha is the last sample of a pixel: index 1 after grey, index 3 after RGB.
            if constexpr (SrcCh == 2 || SrcCh == 4) {
                out[3] = to8(in[SrcCh - 1]);
            } else {
                out[3] = 255;
            }
        }
    }
}

template <class T, unsigned SrcCh, unsigned DstCh>
void convert_rows(const RasterImage& src, RasterImage& dst) {
    const std::size_t n = std::size_t{src.width()} * src.height();
    const T* in = src.samples<T>();
    std::uint8_t* out = dst.data();
    // Rounds up so a partial piece is counted: 600000 pixels make 3 pieces, the last with 600000 -
    // 524288 = 75712.
    const std::size_t pieces = (n + kPiecePixels - 1) / kPiecePixels;
    // The pieces only read and write memory that exists: nothing can fail.
    (void)platform::parallel_for(pieces, [&](std::size_t p, unsigned) {
        const std::size_t first = p * kPiecePixels;
        const std::size_t count = std::min(kPiecePixels, n - first);
        convert_pixels<T, SrcCh, DstCh>(in + first * SrcCh, out + first * DstCh, count);
    });
}

template <unsigned DstCh>
RasterImage convert_to(const RasterImage& src) {
    const PixelLayout target = DstCh == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    if (src.layout() == target) return src.clone();
    // Can stay uninitialized because convert_pixels writes every channel of every pixel.
    RasterImage dst(src.width(), src.height(), target, RasterImage::Init::uninitialized);
    switch (src.layout()) {
        case PixelLayout::L8: convert_rows<std::uint8_t, 1, DstCh>(src, dst); break;
        case PixelLayout::La8: convert_rows<std::uint8_t, 2, DstCh>(src, dst); break;
        case PixelLayout::Rgb8: convert_rows<std::uint8_t, 3, DstCh>(src, dst); break;
        case PixelLayout::Rgba8: convert_rows<std::uint8_t, 4, DstCh>(src, dst); break;
        case PixelLayout::L16: convert_rows<std::uint16_t, 1, DstCh>(src, dst); break;
        case PixelLayout::La16: convert_rows<std::uint16_t, 2, DstCh>(src, dst); break;
        case PixelLayout::Rgb16: convert_rows<std::uint16_t, 3, DstCh>(src, dst); break;
        case PixelLayout::Rgba16: convert_rows<std::uint16_t, 4, DstCh>(src, dst); break;
        case PixelLayout::Rgb32F: convert_rows<float, 3, DstCh>(src, dst); break;
        case PixelLayout::Rgba32F: convert_rows<float, 4, DstCh>(src, dst); break;
    }
    return dst;
}

}  // namespace

RasterImage convert_to_rgb8(const RasterImage& image) { return convert_to<3>(image); }
RasterImage convert_to_rgba8(const RasterImage& image) { return convert_to<4>(image); }

RasterImage convert_to_rgb8(RasterImage&& image) {
    // Only a matching image is moved from; otherwise the caller's image is just read.
    if (image.layout() == PixelLayout::Rgb8) return std::move(image);
    return convert_to<3>(image);
}

RasterImage convert_to_rgba8(RasterImage&& image) {
    if (image.layout() == PixelLayout::Rgba8) return std::move(image);
    return convert_to<4>(image);
}

void rgb8_row_to_rgba8(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba) {
    simd::expand_rgb8_to_rgba8(rgb, pixels, rgba);
}

}  // namespace velmora::image
