// BMP through stb_image: Rgb8, or Rgba8 for files with an alpha channel. Also the DIBs
// inside ICO files, whose AND mask becomes the alpha channel.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "image/stb_support.h"

namespace velmora::image::detail {
namespace {

bool known_info_size(std::uint32_t size) {
    return size == 12 || size == 40 || size == 56 || size == 108 || size == 124;
}

// Bytes of the colour rows of an uncompressed DIB, or none when stb must find out.
std::optional<std::uint64_t> pixel_bytes(Bytes info) {
    const std::uint32_t size = load_le32(info.data());
    if (size < 40 || info.size() < 20) return std::nullopt;
    const auto width = static_cast<std::int32_t>(load_le32(info.data() + 4));
    const auto height = static_cast<std::int32_t>(load_le32(info.data() + 8));
    const std::uint16_t bpp = load_le16(info.data() + 14);
    const std::uint32_t compression = load_le32(info.data() + 16);
    if (compression != 0 && compression != 3 && compression != 6) return std::nullopt;
    if (width <= 0 || height == 0 || height == INT32_MIN || bpp == 0) return std::nullopt;
    const std::uint64_t stride = (std::uint64_t(width) * bpp + 31) / 32 * 4;
    return stride * static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
}

Status check_header(Bytes b) {
    if (b.size() < 18 || b[0] != 'B' || b[1] != 'M') return format_error(FileFormat::Bmp, "not a BMP file");
    if (!known_info_size(load_le32(b.data() + 14))) return format_error(FileFormat::Bmp, "unknown BMP header size");
    return {};
}

Status check_complete(Bytes b) {
    // stb reads zeros past the end; a file too short for its rows is turned away at once.
    const auto rows = pixel_bytes(b.subspan(14));
    if (rows && std::uint64_t{load_le32(b.data() + 10)} + *rows > b.size()) {
        return format_error(FileFormat::Bmp, "unexpected end of file");
    }
    return {};
}

}  // namespace

Result<Dimensions> bmp_dimensions(Bytes bytes) {
    if (const auto ok = check_header(bytes); !ok) return std::unexpected(ok.error());
    return stb_dimensions(bytes, FileFormat::Bmp);
}

Result<RasterImage> decode_bmp(Bytes bytes, DecodeBudget& budget) {
    if (const auto ok = check_header(bytes); !ok) return std::unexpected(ok.error());
    if (const auto ok = stb_fits(bytes, FileFormat::Bmp, budget); !ok) return std::unexpected(ok.error());
    if (const auto ok = check_complete(bytes); !ok) return std::unexpected(ok.error());
    return stb_decode(bytes, FileFormat::Bmp, budget);
}

Result<RasterImage> decode_ico_dib(Bytes dib, DecodeBudget& budget) {
    if (dib.size() < 40 || load_le32(dib.data()) < 40 || !known_info_size(load_le32(dib.data()))) {
        return format_error(FileFormat::Ico, "invalid bitmap header");
    }
    const std::uint32_t info_size = load_le32(dib.data());
    const auto width = static_cast<std::int32_t>(load_le32(dib.data() + 4));
    const auto full_height = static_cast<std::int32_t>(load_le32(dib.data() + 8));
    const std::uint16_t bpp = load_le16(dib.data() + 14);
    const std::uint32_t compression = load_le32(dib.data() + 16);
    std::uint32_t colours = load_le32(dib.data() + 32);
    if (width <= 0 || full_height <= 1 || full_height % 2 != 0 || bpp == 0) {
        return format_error(FileFormat::Ico, "invalid bitmap dimensions");
    }
    const auto height = full_height / 2;
    if (colours == 0 && bpp <= 8) colours = 1u << bpp;
    if (colours > 256) return format_error(FileFormat::Ico, "invalid palette size");
    const std::uint32_t masks = compression == 3 && info_size == 40 ? 12 : 0;
    const std::uint64_t pixel_offset = std::uint64_t{info_size} + masks + std::uint64_t{colours} * 4;
    const std::uint64_t xor_stride = ((std::uint64_t(width) * bpp + 31) / 32) * 4;
    const bool packed = compression == 0 || compression == 3;
    if (pixel_offset + (packed ? xor_stride * std::uint64_t(height) : 0) > dib.size()) {
        return format_error(FileFormat::Ico, "bitmap data is truncated");
    }

    // A BMP file around the colour rows: file header in front, height halved.
    std::vector<std::uint8_t> file(14 + dib.size());
    file[0] = 'B';
    file[1] = 'M';
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, static_cast<std::uint32_t>(14 + pixel_offset));
    std::memcpy(file.data() + 14, dib.data(), dib.size());
    put32(14 + 8, static_cast<std::uint32_t>(height));
    auto colour = stb_decode(file, FileFormat::Ico, budget);
    if (!colour) return colour;
    if (bpp == 32) return colour;

    // The AND mask follows the colour rows, bottom-up, one bit per pixel (1 = transparent).
    const std::uint64_t and_stride = ((std::uint64_t(width) + 31) / 32) * 4;
    const std::uint64_t and_offset = pixel_offset + xor_stride * std::uint64_t(height);
    if (and_offset + and_stride * std::uint64_t(height) > dib.size()) return colour;  // no mask stored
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
