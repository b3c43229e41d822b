// BMP, read here: no packaged library reads every variant that common writers produce.
// OS/2 1.x and 2.x headers, Windows V3/V4/V5 (40/52/56/108/124 bytes), 1/4/8-bit palettes,
// RLE4 and RLE8, 16/24/32-bit pixels, BI_BITFIELDS and BI_ALPHABITFIELDS, bottom-up and
// top-down rows, pixel data where the file header says. Rgba8 when the file carries alpha,
// otherwise Rgb8. Also the DIBs inside ICO files, whose AND mask becomes the alpha channel.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

constexpr std::uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct Mask {
    std::uint32_t bits = 0;
    unsigned shift = 0;
    std::uint32_t max = 0;
    explicit Mask(std::uint32_t m = 0) : bits(m), shift(m == 0 ? 0 : std::countr_zero(m)), max(m >> shift) {}
    // The field scaled to 0..255; `none` when the mask is empty.
    std::uint8_t take(std::uint32_t pixel, std::uint8_t none) const {
        if (bits == 0) return none;
        const std::uint32_t v = (pixel & bits) >> shift;
        if (max == 255) return static_cast<std::uint8_t>(v);
        return static_cast<std::uint8_t>((std::uint64_t{v} * 255 + max / 2) / max);
    }
};

struct Info {
    std::uint32_t header = 0;  // size of the info header
    std::uint32_t width = 0, height = 0;
    bool top_down = false;
    std::uint16_t bpp = 0;
    std::uint32_t compression = kRgb;
    std::uint32_t colours = 0;  // palette entries stored
    unsigned entry = 4;         // bytes per palette entry (3 for OS/2 1.x)
    std::uint32_t masks[4] = {};
    bool has_masks = false;
    std::uint64_t palette_at = 0;  // offset of the palette in the bytes
};

std::unexpected<std::string> bmp_error(FileFormat f, std::string_view detail) { return format_error(f, detail); }

// The info header at `at` (after the 14-byte file header in a BMP, at 0 in an ICO entry).
Result<Info> read_info(Bytes b, std::size_t at, FileFormat f) {
    if (b.size() < at + 4) return bmp_error(f, "unexpected end of file");
    Info info;
    info.header = load_le32(b.data() + at);
    const std::uint32_t size = info.header;
    const bool os2_v1 = size == 12;
    const bool known =
        os2_v1 || size == 16 || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
    if (!known) return bmp_error(f, "unknown BMP header size");
    if (b.size() - at < size) return bmp_error(f, "unexpected end of file");
    const std::uint8_t* p = b.data() + at;
    std::int64_t width = 0, height = 0;
    if (os2_v1) {
        width = load_le16(p + 4);
        height = load_le16(p + 6);
        info.bpp = load_le16(p + 10);
        info.entry = 3;
    } else {
        width = static_cast<std::int32_t>(load_le32(p + 4));
        height = static_cast<std::int32_t>(load_le32(p + 8));
        info.bpp = load_le16(p + 14);
        if (size >= 20) info.compression = load_le32(p + 16);
        if (size >= 36) info.colours = load_le32(p + 32);
    }
    if (width <= 0 || height == 0) return bmp_error(f, "invalid image dimensions");
    info.top_down = height < 0;
    info.width = static_cast<std::uint32_t>(width);
    info.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

    // OS/2 2.x uses 3 and 4 for Huffman and RLE24, which nothing common writes.
    const bool os2 = size == 16 || size == 64;
    if (os2 && info.compression > kRle4) return bmp_error(f, "unsupported compression");
    switch (info.compression) {
        case kRgb:
            if (info.bpp != 1 && info.bpp != 4 && info.bpp != 8 && info.bpp != 16 && info.bpp != 24 && info.bpp != 32)
                return bmp_error(f, "unsupported bit depth");
            break;
        case kRle8:
            if (info.bpp != 8 || info.top_down) return bmp_error(f, "invalid RLE8 image");
            break;
        case kRle4:
            if (info.bpp != 4 || info.top_down) return bmp_error(f, "invalid RLE4 image");
            break;
        case kBitfields:
        case kAlphaBitfields:
            if (info.bpp != 16 && info.bpp != 32) return bmp_error(f, "invalid bit fields image");
            break;
        default: return bmp_error(f, "unsupported compression");
    }

    std::uint64_t after = at + std::uint64_t{size};
    if (info.compression == kBitfields || info.compression == kAlphaBitfields) {
        info.has_masks = true;
        const unsigned count = info.compression == kAlphaBitfields ? 4 : 3;
        if (size >= 52) {
            for (unsigned i = 0; i < 4; ++i) info.masks[i] = size >= 40 + 4 * (i + 1) ? load_le32(p + 40 + 4 * i) : 0;
            if (count == 3 && size < 56) info.masks[3] = 0;
        } else {
            // A V3 header keeps its masks right after it.
            if (b.size() - after < 4 * count) return bmp_error(f, "unexpected end of file");
            for (unsigned i = 0; i < count; ++i) info.masks[i] = load_le32(b.data() + after + 4 * i);
            after += 4 * count;
        }
    } else if (info.bpp == 16) {
        info.masks[0] = 0x7c00, info.masks[1] = 0x03e0, info.masks[2] = 0x001f;
    } else if (info.bpp == 32) {
        info.masks[0] = 0x00ff0000, info.masks[1] = 0x0000ff00, info.masks[2] = 0x000000ff;
        // The fourth byte is reserved: alpha only where a header with an alpha mask puts it
        // there, and in icons, whose 32-bit pictures keep their alpha in it.
        const std::uint32_t declared = size == 56 || size >= 108 ? load_le32(p + 52) : 0;
        if (f == FileFormat::Ico) {
            info.masks[3] = 0xff000000;
        } else if ((declared & 0x00ffffff) == 0) {
            info.masks[3] = declared;
        }
    }
    info.palette_at = after;
    if (info.bpp <= 8) {
        const std::uint32_t full = 1u << info.bpp;
        if (info.colours == 0 || info.colours > full) info.colours = full;
    } else if (os2_v1 || info.colours > (1u << 16)) {
        info.colours = 0;
    }
    return info;
}

// Where the pixel data start: the file header's offset, or right after the palette when that
// offset points into the headers.
std::uint64_t pixel_start(const Info& info, std::uint64_t declared) {
    const std::uint64_t palette_end = info.palette_at + std::uint64_t{info.colours} * info.entry;
    return declared < info.palette_at ? palette_end : declared;
}

struct Palette {
    std::uint8_t rgb[256][3] = {};
};

Palette read_palette(Bytes b, const Info& info) {
    Palette pal;
    if (info.bpp > 8) return pal;
    for (std::uint32_t i = 0; i < info.colours; ++i) {
        const std::uint64_t at = info.palette_at + std::uint64_t{i} * info.entry;
        if (at + 3 > b.size()) break;  // entries past the end stay black
        pal.rgb[i][0] = b[at + 2];
        pal.rgb[i][1] = b[at + 1];
        pal.rgb[i][2] = b[at];
    }
    return pal;
}

bool palette_complete(Bytes b, const Info& info) {
    return info.bpp > 8 || info.palette_at + std::uint64_t{info.colours} * info.entry <= b.size();
}

// RLE4/RLE8 into one palette index per pixel, rows from the bottom. Pixels the stream skips
// keep index 0.
Status expand_rle(Bytes b, std::uint64_t start, const Info& info, std::vector<std::uint8_t>& indices, FileFormat f) {
    const std::uint32_t w = info.width, h = info.height;
    std::uint64_t p = start;
    std::uint32_t x = 0, y = 0;  // y counts rows from the bottom
    auto put = [&](std::uint8_t index) {
        if (x < w && y < h) indices[std::size_t{h - 1 - y} * w + x] = index;
        ++x;
    };
    const bool four = info.compression == kRle4;
    while (y < h) {
        // p may pass the end by the padding byte of a literal run.
        if (p + 2 > b.size()) return bmp_error(f, "unexpected end of file");
        const std::uint8_t count = b[p], value = b[p + 1];
        p += 2;
        if (count > 0) {
            for (unsigned i = 0; i < count && x < w; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0f) : value);
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            ++y;
        } else if (value == 1) {  // end of bitmap
            break;
        } else if (value == 2) {  // delta
            if (p + 2 > b.size()) return bmp_error(f, "unexpected end of file");
            x += b[p];
            y += b[p + 1];
            p += 2;
        } else {  // literal run, padded to 16 bits
            const std::uint64_t bytes = four ? (value + 1u) / 2 : value;
            if (p + bytes > b.size()) return bmp_error(f, "unexpected end of file");
            for (unsigned i = 0; i < value; ++i) {
                const std::uint8_t byte = b[p + (four ? i / 2 : i)];
                put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0f) : byte);
            }
            p += bytes + (bytes & 1);
        }
    }
    return {};
}

Result<RasterImage> decode_dib(Bytes b, std::size_t info_at, std::uint64_t declared_start, DecodeBudget& budget,
                               FileFormat f) {
    VELMORA_ASSIGN_OR_RETURN(const Info info, read_info(b, info_at, f));
    if (!palette_complete(b, info)) return bmp_error(f, "unexpected end of file");
    const std::uint64_t start = pixel_start(info, declared_start);
    if (start > b.size()) return bmp_error(f, "unexpected end of file");
    const std::uint32_t w = info.width, h = info.height;
    const bool rle = info.compression == kRle4 || info.compression == kRle8;
    const std::uint64_t stride = (std::uint64_t{w} * info.bpp + 31) / 32 * 4;
    if (!rle) {
        // The last row may come without its padding.
        const std::uint64_t need = stride * (h - 1) + (std::uint64_t{w} * info.bpp + 7) / 8;
        if (b.size() - start < need) {
            // Too short for its rows: refused before any memory is taken for the pixels.
            DecodeBudget probe = budget;
            if (!probe.charge_pixels(w, h, 3)) return memory_limit();
            return bmp_error(f, "unexpected end of file");
        }
    }

    const Mask red(info.masks[0]), green(info.masks[1]), blue(info.masks[2]), alpha(info.masks[3]);
    const bool packed = info.bpp == 16 || info.bpp == 32;
    const bool with_alpha = packed && alpha.bits != 0;
    // Alpha in the reserved byte all zero is a writer that left it unset: opaque.
    const bool spare_alpha = with_alpha && info.compression == kRgb;
    const PixelLayout layout = with_alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    const Palette palette = read_palette(b, info);

    std::vector<std::uint8_t> indices;
    if (rle) {
        if (!budget.charge_working_pixels(w, h, 1)) return memory_limit();
        DecodeBudget probe = budget;
        if (!probe.charge_pixels(w, h, bytes_per_pixel(layout))) return memory_limit();
        indices.assign(std::size_t{w} * h, 0);
        VELMORA_TRY(expand_rle(b, start, info, indices, f));
    }
    auto image = allocate_image(w, h, layout, budget);
    if (!image) return image;
    const unsigned ch = image->channels();
    bool any_alpha = false;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* out = image->row(y);
        if (rle) {
            const std::uint8_t* in = indices.data() + std::size_t{y} * w;
            for (std::uint32_t x = 0; x < w; ++x, out += 3) std::memcpy(out, palette.rgb[in[x]], 3);
            continue;
        }
        const std::uint32_t file_row = info.top_down ? y : h - 1 - y;
        const std::uint8_t* in = b.data() + start + stride * file_row;
        switch (info.bpp) {
            case 1:
            case 4:
            case 8: {
                const unsigned per_byte = 8 / info.bpp;
                const unsigned mask = (1u << info.bpp) - 1;
                for (std::uint32_t x = 0; x < w; ++x, out += 3) {
                    const unsigned shift = 8 - info.bpp * (x % per_byte + 1);
                    std::memcpy(out, palette.rgb[(in[x / per_byte] >> shift) & mask], 3);
                }
                break;
            }
            case 24:
                for (std::uint32_t x = 0; x < w; ++x, out += 3, in += 3) {
                    out[0] = in[2];
                    out[1] = in[1];
                    out[2] = in[0];
                }
                break;
            default: {
                const unsigned step = info.bpp / 8;
                for (std::uint32_t x = 0; x < w; ++x, out += ch, in += step) {
                    const std::uint32_t px = step == 2 ? load_le16(in) : load_le32(in);
                    out[0] = red.take(px, 0);
                    out[1] = green.take(px, 0);
                    out[2] = blue.take(px, 0);
                    if (ch == 4) {
                        out[3] = alpha.take(px, 255);
                        any_alpha = any_alpha || out[3] != 0;
                    }
                }
            }
        }
    }
    if (spare_alpha && !any_alpha) {
        for (std::uint32_t y = 0; y < h; ++y) {
            std::uint8_t* out = image->row(y);
            for (std::uint32_t x = 0; x < w; ++x) out[4 * x + 3] = 255;
        }
    }
    return image;
}

Status check_signature(Bytes b) {
    if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return bmp_error(FileFormat::Bmp, "not a BMP file");
    return {};
}

}  // namespace

Result<Dimensions> bmp_dimensions(Bytes bytes) {
    VELMORA_TRY(check_signature(bytes));
    VELMORA_ASSIGN_OR_RETURN(const Info info, read_info(bytes, 14, FileFormat::Bmp));
    return Dimensions{info.width, info.height};
}

Result<RasterImage> decode_bmp(Bytes bytes, DecodeBudget& budget) {
    VELMORA_TRY(check_signature(bytes));
    return decode_dib(bytes, 14, load_le32(bytes.data() + 10), budget, FileFormat::Bmp);
}

Result<RasterImage> decode_ico_dib(Bytes dib, DecodeBudget& budget) {
    if (dib.size() < 40 || load_le32(dib.data()) < 40) return format_error(FileFormat::Ico, "invalid bitmap header");
    const auto width = static_cast<std::int32_t>(load_le32(dib.data() + 4));
    const auto full_height = static_cast<std::int32_t>(load_le32(dib.data() + 8));
    const std::uint16_t bpp = load_le16(dib.data() + 14);
    if (width <= 0 || full_height <= 1 || full_height % 2 != 0 || bpp == 0) {
        return format_error(FileFormat::Ico, "invalid bitmap dimensions");
    }
    const auto height = full_height / 2;
    // The colour rows alone: the same DIB with its height halved.
    std::vector<std::uint8_t> colour_dib(dib.begin(), dib.end());
    for (int i = 0; i < 4; ++i)
        colour_dib[8 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (8 * i));
    VELMORA_ASSIGN_OR_RETURN(const Info info, read_info(colour_dib, 0, FileFormat::Ico));
    const std::uint64_t pixel_offset = info.palette_at + std::uint64_t{info.colours} * info.entry;
    // The colour rows are working memory, unless they are the picture itself.
    DecodeBudget colour_budget(budget.working_remaining(), budget.working_remaining());
    auto colour = decode_dib(colour_dib, 0, pixel_offset, colour_budget, FileFormat::Ico);
    if (!colour) return colour;
    const auto as_output = [&](Result<RasterImage> picture) -> Result<RasterImage> {
        if (!budget.charge(picture->size_bytes())) return memory_limit();
        return picture;
    };
    if (bpp == 32) return as_output(std::move(colour));

    // The AND mask follows the colour rows, bottom-up, one bit per pixel (1 = transparent).
    const std::uint64_t xor_stride = ((std::uint64_t(width) * bpp + 31) / 32) * 4;
    const std::uint64_t and_stride = ((std::uint64_t(width) + 31) / 32) * 4;
    const std::uint64_t and_offset = pixel_offset + xor_stride * std::uint64_t(height);
    const bool rle = info.compression == kRle4 || info.compression == kRle8;
    if (rle || and_offset + and_stride * std::uint64_t(height) > dib.size())
        return as_output(std::move(colour));  // no mask
    if (!budget.charge_working(colour->size_bytes())) return memory_limit();
    auto image = allocate_image(colour->width(), colour->height(), PixelLayout::Rgba8, budget);
    if (!image) return image;
    const unsigned src_ch = colour->channels();
    for (std::uint32_t y = 0; y < image->height(); ++y) {
        const std::uint8_t* mask = dib.data() + and_offset + and_stride * (image->height() - 1 - y);
        const std::uint8_t* in = colour->row(y);
        std::uint8_t* out = image->row(y);
        for (std::uint32_t x = 0; x < image->width(); ++x, in += src_ch, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            const bool transparent = (mask[x / 8] >> (7 - x % 8)) & 1;
            out[3] = transparent ? 0 : (src_ch == 4 ? in[3] : 255);
        }
    }
    return image;
}

}  // namespace velmora::image::detail
