#pragma once
// What describes a picture besides its pixels: EXIF orientation, ICC profile, EXIF and XMP, and
// PNG's colour chunks. Read from untrusted files within fixed bounds; anything malformed is left
// out, never failing the picture. Written into PNG and JPEG results right after their header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "image/file_format.h"

namespace velmora::image {

// Bounds on what is read. A profile, an EXIF block or an XMP packet above its limit is dropped.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxExifBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxXmpBytes = std::size_t{4} << 20;
// JPEG markers before the scan, PNG chunks or RIFF chunks looked at; the rest is not read.
inline constexpr std::size_t kMaxSegments = 4096;
// TIFF directories followed in one EXIF block (IFD0, IFD1 and the EXIF, GPS and interoperability
// directories), and entries read in each.
inline constexpr std::size_t kMaxDirectories = 8;
inline constexpr std::size_t kMaxDirectoryEntries = 1024;

struct ImageMetadata {
    std::uint16_t orientation = 1;  // EXIF orientation 1..8; 1 when absent or not valid
    std::vector<std::uint8_t> icc;  // the embedded ICC profile, unchanged
    std::string icc_name;           // the profile's name in a PNG iCCP chunk
    std::vector<std::uint8_t> exif;  // a TIFF structure ("II*\0" or "MM\0*"), without "Exif\0\0"
    std::string xmp;                 // the XMP packet
    // PNG colour chunks, written only where there is no profile.
    std::optional<std::uint8_t> srgb_intent;
    std::optional<std::uint32_t> gamma;
    std::optional<std::array<std::uint32_t, 8>> chromaticities;

    bool empty() const {
        return icc.empty() && exif.empty() && xmp.empty() && !srgb_intent && !gamma && !chromaticities;
    }
};

// The metadata of a file of the format its leading bytes name (JPEG, PNG, WebP, TIFF); nothing for
// other formats.
ImageMetadata read_image_metadata(std::span<const std::uint8_t> bytes);

// The orientation in IFD0 of a TIFF structure; 1 when missing, malformed or out of range.
std::uint16_t exif_orientation(std::span<const std::uint8_t> tiff);

// `exif` made to describe a result of width x height: orientation 1, the pixel dimension tags set
// to that size, the thumbnail (IFD1) dropped. Empty when the block does not hold up.
std::vector<std::uint8_t> exif_for_result(std::span<const std::uint8_t> exif, std::uint32_t width,
                                          std::uint32_t height);
// `xmp` with its tiff:Orientation, if any, set to 1.
std::string xmp_for_result(std::string xmp);

// The chunks (PNG) or segments (JPEG) carrying `metadata` for a result of width x height, to go
// right after the IHDR chunk or the JFIF segment. Parts the format cannot hold are left out.
std::vector<std::uint8_t> png_metadata_chunks(const ImageMetadata& metadata, std::uint32_t width,
                                              std::uint32_t height);
std::vector<std::uint8_t> jpeg_metadata_segments(const ImageMetadata& metadata, std::uint32_t width,
                                                 std::uint32_t height);

}  // namespace velmora::image
