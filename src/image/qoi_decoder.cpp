// QOI through qoi.h: Rgb8 or Rgba8 as the header's channel count says.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#include <qoi.h>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

// stream_complete wants these as the last eight bytes and counts no chunk that reaches into them.
constexpr std::uint8_t kEndMarker[8] = {0, 0, 0, 0, 0, 0, 0, 1};

struct Header {
    std::uint32_t width = 0, height = 0;
    std::uint8_t channels = 0;
};

// Checks the 14 header bytes: magic, big-endian width at 4 and height at 8, channels at 12, colour
// space at 13.
Result<Header> read_header(Bytes b) {
    if (b.size() < 14 || std::memcmp(b.data(), "qoif", 4) != 0) return format_error(FileFormat::Qoi, "not a QOI file");
    Header h{load_be32(b.data() + 4), load_be32(b.data() + 8), b[12]};
    if (h.width == 0 || h.height == 0) return format_error(FileFormat::Qoi, "invalid image dimensions");
    if (h.channels != 3 && h.channels != 4) return format_error(FileFormat::Qoi, "invalid channel count");
    if (b[13] > 1) return format_error(FileFormat::Qoi, "invalid colour space");
    return h;
}

// qoi.h repeats the last pixel when the data run out; count what the stream really holds.
bool stream_complete(Bytes b, std::uint64_t pixels) {
    // The size test comes first, so the subtractions of 8 cannot wrap.
    if (b.size() < 14 + 8 || std::memcmp(b.data() + b.size() - 8, kEndMarker, 8) != 0) return false;
    const std::size_t end = b.size() - 8;
    std::size_t p = 14;
    std::uint64_t produced = 0;
    while (produced < pixels && p < end) {
        const std::uint8_t op = b[p];
        // 0xfe and 0xff share their top two bits with runs, so they are tested first; as runs they
        // would count 63 and 64 pixels.
        if (op == 0xfe) {
            p += 4;
            produced += 1;
        } else if (op == 0xff) {
            p += 5;
            produced += 1;
        } else if ((op & 0xc0) == 0xc0) {
            p += 1;
            // The run length is stored less one: 0xc4 gives 4 + 1 = 5 pixels.
            produced += (op & 0x3f) + 1u;
        } else if ((op & 0xc0) == 0x80) {
            p += 2;
            produced += 1;
        } else {
            // Both remaining tags, top bits 00 and 01, are one byte for one pixel.
            p += 1;
            produced += 1;
        }
    }
    // p can pass end when the last chunk's operands would lie in the end marker.
    return produced >= pixels && p <= end;
}

}  // namespace

Result<Dimensions> qoi_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(const auto h, read_header(bytes));
    return Dimensions{h.width, h.height};
}

Result<RasterImage> decode_qoi(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto h, read_header(bytes));
    const PixelLayout layout = h.channels == 4 ? PixelLayout::Rgba8 : PixelLayout::Rgb8;
    // qoi.h allocates its own copy of the pixels.
    if (!budget.charge_working_pixels(h.width, h.height, h.channels) ||
        !budget.charge_pixels(h.width, h.height, bytes_per_pixel(layout))) {
        return memory_limit();
    }
    // qoi_decode takes the size as an int.
    if (bytes.size() > 0x7fffffff) return format_error(FileFormat::Qoi, "file too large");
    if (!stream_complete(bytes, std::uint64_t{h.width} * h.height)) {
        return format_error(FileFormat::Qoi, "image data is truncated");
    }
    auto image = std::optional<RasterImage>(std::in_place, h.width, h.height, layout, RasterImage::Init::uninitialized);
    qoi_desc desc{};
    // qoi_decode allocates with malloc, so free releases the pixels on each way out.
    std::unique_ptr<void, decltype(&std::free)> pixels(
        qoi_decode(bytes.data(), static_cast<int>(bytes.size()), &desc, h.channels), &std::free);
    if (!pixels) return format_error(FileFormat::Qoi, "invalid image data");
    // The decoder was asked for h.channels per pixel, so its packed output has the size of the
    // image.
    std::memcpy(image->data(), pixels.get(), image->size_bytes());
    return std::move(*image);
}

}  // namespace velmora::image::detail
