// Farbfeld ("farbfeld", width and height as 32-bit big-endian, then 16-bit big-endian
// RGBA samples) is read here: no packaged library reads it. Always Rgba16.
#include <cstring>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

Result<Dimensions> read_header(Bytes b) {
    if (b.size() < 16 || std::memcmp(b.data(), "farbfeld", 8) != 0) {
        return format_error(FileFormat::Farbfeld, "not a Farbfeld file");
    }
    return Dimensions{load_be32(b.data() + 8), load_be32(b.data() + 12)};
}

}  // namespace

Result<Dimensions> farbfeld_dimensions(Bytes bytes) { return read_header(bytes); }

Result<RasterImage> decode_farbfeld(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto d, read_header(bytes));
    if (!budget.charge_pixels(d.width, d.height, 8)) return memory_limit();
    if ((bytes.size() - 16) / 8 < std::uint64_t{d.width} * d.height) {
        return format_error(FileFormat::Farbfeld, "image data is truncated");
    }
    RasterImage image(d.width, d.height, PixelLayout::Rgba16, RasterImage::Init::uninitialized);
    const std::uint8_t* in = bytes.data() + 16;
    auto* out = image.samples<std::uint16_t>();
    const std::size_t n = image.size_bytes() / 2;
    for (std::size_t i = 0; i < n; ++i) out[i] = load_be16(in + 2 * i);
    return image;
}

}  // namespace velmora::image::detail
