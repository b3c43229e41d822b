// Radiance HDR through stb_image: Rgb32F, linear as stored.
#include <cstring>

#include "image/stb_support.h"

namespace velmora::image::detail {
namespace {

// Both headers need their newline. The "#?RGBE" form has no row in the guess_format table, so such
// a file gets here through its extension or an explicit format.
Status check_signature(Bytes b) {
    auto starts = [&](std::string_view s) {
        return b.size() >= s.size() && std::memcmp(b.data(), s.data(), s.size()) == 0;
    };
    if (!starts("#?RADIANCE\n") && !starts("#?RGBE\n")) return format_error(FileFormat::Hdr, "not a Radiance HDR file");
    return {};
}

}  // namespace

Result<Dimensions> hdr_dimensions(Bytes bytes) {
    VELMORA_TRY(check_signature(bytes));
    return stb_dimensions(bytes, FileFormat::Hdr);
}

Result<RasterImage> decode_hdr(Bytes bytes, DecodeBudget& budget) {
    // Runs first, so other content is refused before stb_image sees it.
    VELMORA_TRY(check_signature(bytes));
    return stb_decode(bytes, FileFormat::Hdr, budget);
}

}  // namespace velmora::image::detail
