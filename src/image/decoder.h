#pragma once
// Per-format decoders behind decode_image_as and read_image_dimensions. Each decoder
// charges its output pixels against the allocation limit, and any large buffer of its own or
// of its library against a separate bound, before taking the memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/result.h"
#include "image/file_format.h"
#include "image/image_read.h"
#include "image/raster_image.h"

namespace velmora::image::detail {

using Bytes = std::span<const std::uint8_t>;

using velmora::kMemoryLimitText;

// Working memory a decoder and its library may take besides the output pixels: enough for
// every valid file whose pixels fit the allocation limit (progressive JPEG coefficients, an
// animation's canvases, a library's own copy of the image).
inline constexpr std::size_t kDecodeWorkingLimit = std::size_t{1} << 30;

class DecodeBudget {
public:
    explicit DecodeBudget(std::size_t limit = kDecodeAllocationLimit, std::size_t working = kDecodeWorkingLimit)
        : pixels_(limit), working_(working) {}
    // The decoded pixels. False (and nothing charged) when the bytes do not fit in what is left.
    bool charge(std::uint64_t bytes) { return take(pixels_, bytes); }
    bool charge_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
        return take_pixels(pixels_, width, height, bytes_per_pixel);
    }
    // The decoder's and its library's own buffers.
    bool charge_working(std::uint64_t bytes) { return take(working_, bytes); }
    bool charge_working_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
        return take_pixels(working_, width, height, bytes_per_pixel);
    }
    std::size_t remaining() const { return pixels_; }
    std::size_t working_remaining() const { return working_; }

private:
    static bool take(std::size_t& left, std::uint64_t bytes) {
        if (bytes > left) return false;
        left -= static_cast<std::size_t>(bytes);
        return true;
    }
    static bool take_pixels(std::size_t& left, std::uint64_t width, std::uint64_t height, std::uint64_t bpp) {
        const std::uint64_t pixels = width * height;  // both < 2^32, no overflow
        if (bpp != 0 && pixels > left / bpp) return false;
        return take(left, pixels * bpp);
    }

    std::size_t pixels_;
    std::size_t working_;
};

// "Format error decoding {display name}: {detail}"
std::string format_error_text(FileFormat format, std::string_view detail);
inline std::unexpected<std::string> format_error(FileFormat format, std::string_view detail) {
    return fail(format_error_text(format, detail));
}
inline std::unexpected<std::string> memory_limit() { return fail(std::string(kMemoryLimitText)); }

// Charges and allocates the output image; "Memory limit exceeded" when it does not fit.
Result<RasterImage> allocate_image(std::uint32_t width, std::uint32_t height, PixelLayout layout, DecodeBudget& budget,
                                   RasterImage::Init init = RasterImage::Init::uninitialized);

inline std::uint16_t load_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t load_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

#define VELMORA_DECODER(name)                                             \
    Result<RasterImage> decode_##name(Bytes bytes, DecodeBudget& budget); \
    Result<Dimensions> name##_dimensions(Bytes bytes);

VELMORA_DECODER(png)
VELMORA_DECODER(jpeg)
VELMORA_DECODER(gif)
VELMORA_DECODER(webp)
VELMORA_DECODER(pnm)
VELMORA_DECODER(tiff)
VELMORA_DECODER(tga)
VELMORA_DECODER(dds)
VELMORA_DECODER(bmp)
VELMORA_DECODER(ico)
VELMORA_DECODER(hdr)
VELMORA_DECODER(exr)
VELMORA_DECODER(farbfeld)
VELMORA_DECODER(qoi)

#undef VELMORA_DECODER

// Bytes a pixel of that JPEG decodes into (1 grey, else 3); 1 when its header cannot be read.
unsigned jpeg_bytes_per_pixel(Bytes bytes);

// Told of each row a decoder has finished, top to bottom; false stops the decode.
class RowProgress {
public:
    virtual ~RowProgress() = default;
    virtual bool rows_done(std::uint32_t rows) = 0;
};
// decode_jpeg into `image`, which holds the picture (its rows not yet written) before the first
// row is told to `rows` (null: none).
Status decode_jpeg_into(Bytes bytes, DecodeBudget& budget, RasterImage& image, RowProgress* rows);

// A single-scan JPEG decoded in row bands side by side on the scheduler's threads, the same
// pixels as decode_jpeg; none for any other JPEG, or when a band fails (decode_jpeg then tells why).
std::optional<RasterImage> decode_jpeg_in_bands(Bytes bytes);

// The decoder of a format and its header reader; none for a format that has no decoder.
struct DecoderEntry {
    Result<RasterImage> (*decode)(Bytes, DecodeBudget&);
    Result<Dimensions> (*dimensions)(Bytes);
};
std::optional<DecoderEntry> decoder_for(FileFormat format);

// BMP pixel data without its 14-byte file header, as found inside ICO files; the DIB's
// height covers the colour rows and the AND mask.
Result<RasterImage> decode_ico_dib(Bytes dib, DecodeBudget& budget);

}  // namespace velmora::image::detail
