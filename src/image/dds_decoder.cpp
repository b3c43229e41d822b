// DDS: the header is read here, DXT1/DXT3/DXT5 blocks are expanded by libsquish, and
// uncompressed 24/32-bit RGB(A) with channel masks is unpacked here. Always Rgba8.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include <squish.h>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

// kFourCC is tested before kRgb, so a file with both bits set is decoded as compressed.
constexpr std::uint32_t kFourCC = 0x4;
constexpr std::uint32_t kRgb = 0x40;
constexpr std::uint32_t kAlphaPixels = 0x1;

// The header fields the decoder needs. The masks are in output order: red, green, blue, alpha.
struct Header {
    std::uint32_t width = 0, height = 0;
    std::uint32_t pf_flags = 0, fourcc = 0, bits = 0;
    std::uint32_t masks[4] = {};
};

Result<Header> read_header(Bytes b) {
    // The 128 bytes are the 4-byte magic and the 124-byte header. This check covers every load
    // below, the furthest of which ends at byte 108, and the subspan(128) in decode_dds.
    if (b.size() < 128 || std::memcmp(b.data(), "DDS ", 4) != 0) return format_error(FileFormat::Dds, "not a DDS file");
    const std::uint8_t* p = b.data() + 4;
    if (load_le32(p) != 124 || load_le32(p + 72) != 32) return format_error(FileFormat::Dds, "invalid header size");
    Header h;
    h.height = load_le32(p + 8);
    h.width = load_le32(p + 12);
    h.pf_flags = load_le32(p + 76);
    h.fourcc = load_le32(p + 80);
    h.bits = load_le32(p + 84);
    for (int i = 0; i < 4; ++i) h.masks[i] = load_le32(p + 88 + 4 * i);
    if (h.width == 0 || h.height == 0) return format_error(FileFormat::Dds, "invalid image dimensions");
    return h;
}

// Extracts one channel and scales it to 0..255, rounding to nearest. With mask 0xF800 and a field
// value of 16, max is 31 and the result is (16 * 255 + 15) / 31 = 132. The product is 64-bit
// because a mask may span all 32 bits.
std::uint8_t take(std::uint32_t pixel, std::uint32_t mask) {
    // An absent channel must leave here: countr_zero(0) is 32, an undefined shift for a 32-bit
    // value, and max would be zero in the division.
    if (mask == 0) return 0;
    const std::uint32_t v = (pixel & mask) >> std::countr_zero(mask);
    const std::uint32_t max = mask >> std::countr_zero(mask);
    return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
}

}  // namespace

Result<Dimensions> dds_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(const auto h, read_header(bytes));
    return Dimensions{h.width, h.height};
}

Result<RasterImage> decode_dds(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto h, read_header(bytes));
    const Bytes data = bytes.subspan(128);
    // Partial blocks at the right and bottom edges are stored whole, so both sides round up: 5x5
    // pixels take 2 * 2 = 4 blocks.
    const std::uint64_t blocks = ((std::uint64_t{h.width} + 3) / 4) * ((std::uint64_t{h.height} + 3) / 4);

    if (h.pf_flags & kFourCC) {
        int flags = 0;
        std::uint64_t block_bytes = 16;
        // DXT1 stores a 4x4 block in 8 bytes; the other two formats keep the default of 16.
        if (h.fourcc == 0x31545844) {
            flags = squish::kDxt1;
            block_bytes = 8;
        }  // "DXT1"
        else if (h.fourcc == 0x33545844)
            flags = squish::kDxt3;                               // "DXT3"
        else if (h.fourcc == 0x35545844) flags = squish::kDxt5;  // "DXT5"
        else return format_error(FileFormat::Dds, "unsupported compression");
        // Also keeps the 32-bit sums width + 3 and height + 3 below from wrapping.
        if (h.width > 0x7fffffff || h.height > 0x7fffffff) return format_error(FileFormat::Dds, "image too large");
        if (!budget.charge_pixels(h.width, h.height, 4)) return memory_limit();
        // Whole blocks available against blocks needed: a 5x5 DXT1 image needs 32 bytes, and 31
        // give 31 / 8 = 3, fewer than 4. Extra data at the end is accepted and ignored.
        if (data.size() / block_bytes < blocks) return format_error(FileFormat::Dds, "image data is truncated");
        auto image = std::optional<RasterImage>(std::in_place, h.width, h.height, PixelLayout::Rgba8,
                                                RasterImage::Init::uninitialized);
        // Block by block: libsquish's whole-image call starts an OpenMP team for every image.
        const std::uint32_t bw = (h.width + 3) / 4, bh = (h.height + 3) / 4;
        const std::uint8_t* block = data.data();
        // One decoded block: 4 rows of 4 RGBA pixels, 16 bytes a row.
        std::uint8_t pixels[16 * 4];
        for (std::uint32_t by = 0; by < bh; ++by) {
            for (std::uint32_t bx = 0; bx < bw; ++bx, block += block_bytes) {
                squish::Decompress(pixels, block, flags);
                // Edge blocks reach past the picture, so only the part inside is copied. At width
                // 5, the block with bx = 1 contributes min(4, 5 - 4) = 1 column. Without this the
                // copy would overrun the row.
                const std::uint32_t cols = std::min(4u, h.width - 4 * bx), rows = std::min(4u, h.height - 4 * by);
                for (std::uint32_t r = 0; r < rows; ++r) {
                    std::memcpy(image->row(4 * by + r) + std::size_t{16} * bx, pixels + 16 * r, std::size_t{cols} * 4);
                }
            }
        }
        return std::move(*image);
    }
    if ((h.pf_flags & kRgb) && (h.bits == 24 || h.bits == 32)) {
        if (!budget.charge_pixels(h.width, h.height, 4)) return memory_limit();
        const std::size_t step = h.bits / 8;
        // Pixels are taken as tightly packed, with no padding between rows, so the need is exactly
        // width * height * step bytes. The loop below relies on this check for its reads.
        if (data.size() / step < std::uint64_t{h.width} * h.height) {
            return format_error(FileFormat::Dds, "image data is truncated");
        }
        RasterImage image(h.width, h.height, PixelLayout::Rgba8, RasterImage::Init::uninitialized);
        // Alpha counts only when the flag is set and the mask is not empty; otherwise every pixel
        // is made opaque.
        const bool alpha = (h.pf_flags & kAlphaPixels) && h.masks[3] != 0;
        const std::uint8_t* in = data.data();
        std::uint8_t* out = image.data();
        const std::size_t n = std::size_t{h.width} * h.height;
        for (std::size_t i = 0; i < n; ++i, in += step, out += 4) {
            std::uint32_t px = std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16;
            // A 24-bit pixel has no fourth byte: reading it would take the next pixel's first
            // byte, or run past the data at the last pixel. Its top 8 bits stay zero.
            if (step == 4) px |= std::uint32_t{in[3]} << 24;
            out[0] = take(px, h.masks[0]);
            out[1] = take(px, h.masks[1]);
            out[2] = take(px, h.masks[2]);
            out[3] = alpha ? take(px, h.masks[3]) : 255;
        }
        return image;
    }
    return format_error(FileFormat::Dds, "unsupported pixel format");
}

}  // namespace velmora::image::detail
