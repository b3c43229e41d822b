#pragma once
// Loading images from memory (format by content) or from files (format by extension).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.h"
#include "image/file_format.h"
#include "image/raster_image.h"

namespace velmora::image {

// What a decoder may claim for one image, its output pixels included.
inline constexpr std::size_t kDecodeAllocationLimit = 536'870'912;

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

Result<RasterImage> decode_image_bytes(std::span<const std::uint8_t> bytes);
// decode_image_bytes, with a JPEG decoded in row bands side by side: for a picture that must be
// whole before anything reads it (one to be turned).
Result<RasterImage> decode_image_bytes_in_bands(std::span<const std::uint8_t> bytes);
// Width and height from the header of the format the leading bytes name, no pixels decoded.
Result<Dimensions> image_bytes_dimensions(std::span<const std::uint8_t> bytes);
// The fewest bytes a pixel of that picture decodes into, as far as its header tells (PNG and
// JPEG headers do): 1 unless the header says more.
unsigned least_bytes_per_pixel(std::span<const std::uint8_t> bytes);
// Decodes in the given format without looking at the leading bytes.
Result<RasterImage> decode_image_as(std::span<const std::uint8_t> bytes, FileFormat format);
Result<RasterImage> load_image_file(const std::filesystem::path& path);
// load_image_file, then convert_to_rgb8; our own band-indexed RGBA PNGs decode straight into Rgb8.
Result<RasterImage> load_image_file_rgb8(const std::filesystem::path& path);
Result<Dimensions> read_image_dimensions(const std::filesystem::path& path);

// Whole file into memory; the error is the operating system's description. Only regular files
// are read (a FIFO or a device is refused), and no more than their size.
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path);

}  // namespace velmora::image
