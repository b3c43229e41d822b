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
#include "image/image_read.h"

namespace {

using namespace velmora;
using namespace velmora::image;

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
    } else if (const auto decoder = detail::decoder_for(format)) {
        detail::DecodeBudget budget(kSmallPixels, 2 * kSmallPixels);
        try {
            check(decoder->decode(bytes, budget));
        } catch (...) {
            // decode_image_as turns these into texts; here only a crash or a leak would count
        }
    }
    return 0;
}
