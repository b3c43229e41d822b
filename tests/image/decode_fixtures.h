#pragma once
// Small images written by the codec libraries themselves (or by hand where the format is
// trivial), with the samples a decoder must give back.
#include <cstdint>
#include <string>
#include <vector>

#include "image/file_format.h"
#include "image/raster_image.h"

namespace velmora::test {

using Buffer = std::vector<std::uint8_t>;

struct ImageFixture {
    std::string name;
    image::FileFormat format;
    std::string extension;
    Buffer bytes;
    image::PixelLayout layout;
    std::uint32_t width;
    std::uint32_t height;
    Buffer expected;       // decoded samples in machine byte order
    double tolerance = 0;  // mean absolute difference allowed per sample (lossy codecs)
};

// Every recognised format, in the kinds each decoder distinguishes.
std::vector<ImageFixture> image_fixtures();

// Straight PNGs of each colour type and depth, each written with one row filter only.
std::vector<ImageFixture> png_filter_fixtures();

// A straight RGBA PNG written by libpng (fast deflate, adaptive filters).
Buffer png_rgba(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba, int level = 1);

}  // namespace velmora::test
