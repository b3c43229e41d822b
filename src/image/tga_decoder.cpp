// TGA through stb_image: L8, La8, Rgb8 or Rgba8 as the file stores it (palettes expand).
#include <cstring>

#include "image/stb_support.h"

namespace velmora::image::detail {
namespace {

// stb_image tries other formats before TGA; bytes it would take for one of those are
// not decoded as TGA.
bool looks_like_other_format(Bytes b) {
    auto starts = [&](std::string_view s) {
        return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
    };
    return starts("\x89PNG") || starts("BM") || starts("GIF8") || starts("8BPS") || starts("\x53\x80\xf6\x34") ||
           starts("\xff\xd8") || starts("P5") || starts("P6") || starts("#?");
}

Result<Dimensions> check_header(Bytes b) {
    if (b.size() < 18) return format_error(FileFormat::Tga, "file too short for a TGA header");
    const std::uint8_t map_type = b[1];
    const std::uint8_t type = b[2];
    const bool known = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    if (map_type > 1 || !known || looks_like_other_format(b)) {
        return format_error(FileFormat::Tga, "not a supported TGA image");
    }
    const Dimensions d{load_le16(b.data() + 12), load_le16(b.data() + 14)};
    if (d.width == 0 || d.height == 0) return format_error(FileFormat::Tga, "invalid image dimensions");
    return d;
}

// Uncompressed data must all be there (stb reads zeros past the end).
Status check_complete(Bytes b) {
    const std::uint8_t map_type = b[1];
    const std::uint8_t type = b[2];
    const Dimensions d{load_le16(b.data() + 12), load_le16(b.data() + 14)};
    if (type <= 3) {
        const std::uint64_t map_bytes = map_type == 1 ? std::uint64_t{load_le16(b.data() + 5)} * ((b[7] + 7u) / 8) : 0;
        const std::uint64_t need =
            18 + std::uint64_t{b[0]} + map_bytes + std::uint64_t{d.width} * d.height * ((b[16] + 7u) / 8);
        if (need > b.size()) return format_error(FileFormat::Tga, "unexpected end of file");
    }
    return {};
}

}  // namespace

Result<Dimensions> tga_dimensions(Bytes bytes) { return check_header(bytes); }

Result<RasterImage> decode_tga(Bytes bytes, DecodeBudget& budget) {
    VELMORA_TRY(check_header(bytes));
    VELMORA_TRY(stb_fits(bytes, FileFormat::Tga, budget));
    VELMORA_TRY(check_complete(bytes));
    return stb_decode(bytes, FileFormat::Tga, budget);
}

}  // namespace velmora::image::detail
