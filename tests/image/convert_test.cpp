/*
 * Checks the conversion of each pixel layout to 8-bit RGBA and RGB. A table of one-pixel images
 * pins the rounding, clamping and alpha rules, and one test runs each row through both
 * conversions. A second test covers what a single pixel cannot show: size, row order, an empty
 * image, and whether the buffer is copied or handed over.
 */
#include "image/convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

namespace velmora::image {
namespace {

// Copies the samples in as raw bytes. Neither count nor type is checked, so T and the number of
// samples must match the layout, for example three floats for Rgb32F.
template <class T>
RasterImage one_pixel(PixelLayout layout, std::vector<T> samples) {
    RasterImage image(1, 1, layout);
    std::memcpy(image.data(), samples.data(), samples.size() * sizeof(T));
    return image;
}

using Pixel = std::vector<std::uint8_t>;

struct Case {
    const char* name;
    // Builds a new image at each call, so the test can convert both a named image, which is
    // copied, and a temporary, which may be moved from.
    RasterImage (*make)();
    Pixel rgba;  // expected from convert_to_rgba8
    Pixel rgb;   // expected from convert_to_rgb8
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

const Case kCases[] = {
    {"L8 spreads", [] { return one_pixel<std::uint8_t>(PixelLayout::L8, {77}); }, {77, 77, 77, 255}, {77, 77, 77}},
    {"La8 keeps alpha, drops it unblended",
     [] {
         return one_pixel<std::uint8_t>(PixelLayout::La8, {200, 0});
     },
     {200, 200, 200, 0},
     {200, 200, 200}},
    {"Rgb8 gains opaque alpha",
     [] {
         return one_pixel<std::uint8_t>(PixelLayout::Rgb8, {1, 2, 3});
     },
     {1, 2, 3, 255},
     {1, 2, 3}},
    {"Rgba8 transparent keeps its colour",
     [] {
         return one_pixel<std::uint8_t>(PixelLayout::Rgba8, {9, 8, 7, 0});
     },
     {9, 8, 7, 0},
     {9, 8, 7}},
    {"L16 65535",
     [] { return one_pixel<std::uint16_t>(PixelLayout::L16, {65535}); },
     {255, 255, 255, 255},
     {255, 255, 255}},
    {"L16 128 and 129 round down and up",
     [] {
         // (128 + 128) / 257 is 0 and (129 + 128) / 257 is 1, so the step from 0 to 1 lies between
         // them.
         return one_pixel<std::uint16_t>(PixelLayout::La16, {128, 129});
     },
     {0, 0, 0, 1},
     {0, 0, 0}},
    {"Rgb16 (v + 128) / 257",
     [] {
         // 385 gives 513 / 257 = 1, 386 gives 514 / 257 = 2, and 32896 gives 33024 / 257 = 128,
         // each rounded down.
         return one_pixel<std::uint16_t>(PixelLayout::Rgb16, {385, 386, 32896});
     },
     {1, 2, 128, 255},
     {1, 2, 128}},
    {"Rgba16",
     [] {
         return one_pixel<std::uint16_t>(PixelLayout::Rgba16, {0, 65535, 642, 643});
     },
     {0, 255, 2, 3},
     {0, 255, 2}},
    // 0.5 * 255 = 127.5 exactly: away from zero gives 128.
    {"Rgb32F rounds halves away from zero",
     [] {
         return one_pixel<float>(PixelLayout::Rgb32F, {0.5f, 0.25f, 0.4f / 255});
     },
     {128, 64, 0, 255},
     {128, 64, 0}},
    {"Rgba32F clamps and maps NaN to 0",
     [] {
         // NaN compares false with everything, so a clamp built on comparisons alone may let it
         // through.
         return one_pixel<float>(PixelLayout::Rgba32F, {-0.5f, 7.0f, kNaN, 1.0f});
     },
     {0, 255, 0, 255},
     {0, 255, 0}},
};

TEST(Convert, PixelRules) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const RasterImage source = c.make();
        const RasterImage rgba = convert_to_rgba8(source);
        ASSERT_EQ(rgba.layout(), PixelLayout::Rgba8);
        EXPECT_EQ(Pixel(rgba.data(), rgba.data() + 4), c.rgba);
        const RasterImage rgb = convert_to_rgb8(source);
        ASSERT_EQ(rgb.layout(), PixelLayout::Rgb8);
        EXPECT_EQ(Pixel(rgb.data(), rgb.data() + 3), c.rgb);
        // The moving overloads give the same pixels.
        const RasterImage moved = convert_to_rgba8(c.make());
        EXPECT_EQ(Pixel(moved.data(), moved.data() + 4), c.rgba);
    }
}

TEST(Convert, KeepsSizeAndRowOrder) {
    RasterImage grey(3, 2, PixelLayout::L8);
    for (std::uint8_t i = 0; i < 6; ++i) grey.data()[i] = static_cast<std::uint8_t>(i * 10);
    const RasterImage rgb = convert_to_rgb8(grey);
    EXPECT_EQ(rgb.width(), 3u);
    EXPECT_EQ(rgb.height(), 2u);
    // Looks at the last channel of each pixel. With the rows swapped, the first pixel would be 30
    // instead of 0.
    for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(rgb.data()[3 * i + 2], i * 10);

    RasterImage same(2, 2, PixelLayout::Rgba8);
    same.data()[5] = 42;
    // The address is taken before the move so that it can be compared afterwards. The copying call
    // has to come first too, as `same` is given up by the move.
    const std::uint8_t* before = same.data();
    EXPECT_EQ(convert_to_rgba8(same).data()[5], 42);  // copied
    const RasterImage moved = convert_to_rgba8(std::move(same));
    EXPECT_EQ(moved.data(), before);  // handed back without copying

    // With no columns there are no pixels to convert, but the height must survive.
    const RasterImage empty = convert_to_rgba8(RasterImage(0, 5, PixelLayout::L16));
    EXPECT_EQ(empty.width(), 0u);
    EXPECT_EQ(empty.height(), 5u);
}

}  // namespace
}  // namespace velmora::image
