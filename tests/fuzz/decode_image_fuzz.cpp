// libFuzzer target: any bytes through the by-content loader (and, where no signature matches,
// through the TGA decoder, the one format without a signature). Must never crash, hang, leak or
// hand back an image whose samples do not match its size. Files whose header claims a large
// picture go to their format's decoder with a small budget instead: decoding hundreds of
// megabytes of pixels proves nothing new and would slow the search a hundredfold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/decoder.h"
#include "image/image_io.h"

namespace {

using namespace velmora;
using namespace velmora::image;

using Decode = Result<RasterImage> (*)(detail::Bytes, detail::DecodeBudget&);

Decode decoder_of(FileFormat f) {
    switch (f) {
        case FileFormat::Png: return detail::decode_png;
        case FileFormat::Jpeg: return detail::decode_jpeg;
        case FileFormat::Gif: return detail::decode_gif;
        case FileFormat::WebP: return detail::decode_webp;
        case FileFormat::Pnm: return detail::decode_pnm;
        case FileFormat::Tiff: return detail::decode_tiff;
        case FileFormat::Tga: return detail::decode_tga;
        case FileFormat::Dds: return detail::decode_dds;
        case FileFormat::Bmp: return detail::decode_bmp;
        case FileFormat::Ico: return detail::decode_ico;
        case FileFormat::Hdr: return detail::decode_hdr;
        case FileFormat::OpenExr: return detail::decode_exr;
        case FileFormat::Farbfeld: return detail::decode_farbfeld;
        case FileFormat::Qoi: return detail::decode_qoi;
        case FileFormat::Avif: break;
    }
    return nullptr;
}

constexpr std::uint64_t kSmallPixels = 16u << 20;

void check(const Result<RasterImage>& image) {
    if (image) {
        const std::size_t expected = std::size_t{image->width()} * image->height() * bytes_per_pixel(image->layout());
        if (image->size_bytes() != expected || (expected != 0 && image->data() == nullptr)) std::abort();
    } else if (image.error().empty()) {
        std::abort();  // every failure says why
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto format = guess_format(bytes.first(std::min<std::size_t>(size, 16))).value_or(FileFormat::Tga);
    const auto dims = image_bytes_dimensions(bytes);
    const bool small = dims && std::uint64_t{dims->width} * dims->height * 16 <= kSmallPixels;
    if (small && format != FileFormat::Tga) {
        check(decode_image_bytes(bytes));
    } else if (const Decode decode = decoder_of(format)) {
        detail::DecodeBudget budget(kSmallPixels, 2 * kSmallPixels);
        try {
            check(decode(bytes, budget));
        } catch (...) {
            // decode_image_as turns these into texts; here only a crash or a leak would count
        }
    }
    return 0;
}
