// libFuzzer target: any bytes through the by-content loader (and, where no signature matches,
// through the TGA decoder, the one format without a signature). Must never crash, hang, leak or
// hand back an image whose samples do not match its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::image;
    const std::span<const std::uint8_t> bytes(data, size);
    const bool recognised = guess_format(bytes.first(std::min<std::size_t>(size, 16))).has_value();
    const auto image = recognised ? decode_image_bytes(bytes) : decode_image_as(bytes, FileFormat::Tga);
    if (image) {
        const std::size_t expected = std::size_t{image->width()} * image->height() * bytes_per_pixel(image->layout());
        if (image->size_bytes() != expected || (expected != 0 && image->data() == nullptr)) std::abort();
    } else if (image.error().empty()) {
        std::abort();  // every failure says why
    }
    (void)image_bytes_dimensions(bytes);
    return 0;
}
