// libFuzzer target: any bytes through the metadata reader, and what it keeps through the edits and
// writers of a result. Must never crash, hang or read out of bounds; what it keeps stays within its
// limits and the orientation within 1..8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "image/metadata.h"

using namespace velmora::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const ImageMetadata meta = read_image_metadata(bytes);
    if (meta.orientation < 1 || meta.orientation > 8) std::abort();
    if (meta.icc.size() > kMaxProfileBytes || meta.exif.size() > kMaxExifBytes || meta.xmp.size() > kMaxXmpBytes)
        std::abort();
    // The bytes themselves as an EXIF block too: the directory walker sees every shape.
    if (exif_orientation(bytes) > 8) std::abort();
    const auto edited = exif_for_result(bytes, 70000, 3);
    if (edited.size() > size) std::abort();
    (void)png_metadata_chunks(meta, 3000, 2000);
    (void)jpeg_metadata_segments(meta, 3000, 2000);
    return 0;
}
