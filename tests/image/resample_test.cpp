/*
 * Compares the resampler with a plain reference implementation and asks for identical pixels, not
 * close ones. The parameterized tests run once per instruction set, since each has its own vector
 * code. Others pin down relations between calls: thread counts, output windows and source
 * rectangles may change how the work is split, but not what comes out. The tap tables behind the
 * filter are checked directly, and the last tests hold the in-place overlay to the formula for a
 * cleared canvas. Random pictures come from fixed seeds, so a failure repeats on the same input.
 */
#include "image/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <hwy/tests/hwy_gtest.h>

#include "image/resample_plan.h"
#include "image/resample_reference.h"

namespace velmora::image {
namespace {

namespace ref = test::reference;

constexpr PixelLayout kLayouts[] = {PixelLayout::L8,     PixelLayout::La8,    PixelLayout::Rgb8,  PixelLayout::Rgba8,
                                    PixelLayout::L16,    PixelLayout::La16,   PixelLayout::Rgb16, PixelLayout::Rgba16,
                                    PixelLayout::Rgb32F, PixelLayout::Rgba32F};

struct SizeCase {
    std::uint32_t w, h, to_w, to_h;
};

// Enlargements by whole factors (the repeating-taps path), odd ratios, reductions, strips,
// single pixels and one axis kept.
constexpr SizeCase kSizes[] = {
    {1, 1, 1, 1},       {1, 1, 4, 4},      {1, 1, 3, 2},     {19, 19, 76, 76}, {19, 19, 57, 38},
    {7, 5, 21, 5},      {513, 3, 1026, 6}, {40, 19, 63, 30}, {30, 20, 7, 3},   {64, 48, 1, 1},
    {10000, 2, 100, 1}, {2, 600, 8, 2400}, {5, 5, 5, 9},     {20, 17, 11, 17},
};

// The vector kernels are checked on every instruction set compiled in, not only the machine's best.
class ResampleOnEachTarget : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ResampleOnEachTarget);

TEST_P(ResampleOnEachTarget, MatchesThePlainFormulasBitForBit) {
    std::uint32_t seed = 1;
    for (const ResampleKernel kernel : {ResampleKernel::lanczos3, ResampleKernel::triangle}) {
        for (const PixelLayout layout : kLayouts) {
            for (const SizeCase& c : kSizes) {
                // Two kernels, ten layouts and fourteen sizes make 280 comparisons, each on a
                // picture with its own seed, 1 to 280.
                const RasterImage src = ref::random_image(c.w, c.h, layout, seed++);
                const RasterImage expected = ref::resample(src, c.to_w, c.to_h, kernel);
                const RasterImage actual = resample(src, c.to_w, c.to_h, kernel).value();
                EXPECT_TRUE(ref::same_pixels(expected, actual))
                    << layout_name(layout) << ' ' << c.w << 'x' << c.h << " -> " << c.to_w << 'x' << c.to_h
                    << (kernel == ResampleKernel::lanczos3 ? " lanczos3" : " triangle");
            }
        }
    }
}

// Nine floats make a row of three RGB pixels. They could not survive the filter: infinity times a
// zero weight is already NaN, and negative zero loses its sign when added to positive zero. An
// equal size therefore has to take a path that copies.
TEST(Resample, SameSizeIsAnExactCopyEvenOfOddFloats) {
    RasterImage src(3, 1, PixelLayout::Rgb32F);
    float* s = src.samples<float>();
    const float odd[] = {-0.0f,
                         std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(),
                         1e30f,
                         -5.0f,
                         0.1f,
                         2.0f,
                         3.0f,
                         4.0f};
    std::copy(std::begin(odd), std::end(odd), s);
    EXPECT_TRUE(ref::same_pixels(src, resample(src, 3, 1, ResampleKernel::lanczos3).value()));
}

TEST_P(ResampleOnEachTarget, NonFiniteFloatsStayWithinTheirWindows) {
    // An infinity far from an output's window must not reach it.
    RasterImage src(40, 1, PixelLayout::Rgb32F);
    for (std::size_t i = 0; i < 120; ++i) src.samples<float>()[i] = 0.5f;
    src.samples<float>()[0] = std::numeric_limits<float>::infinity();
    const RasterImage out = resample(src, 160, 2, ResampleKernel::lanczos3).value();
    EXPECT_TRUE(ref::same_pixels(ref::resample(src, 160, 2, ResampleKernel::lanczos3), out));
    // Sample 300 is the first channel of output pixel 100. At four outputs per source pixel its
    // centre lies at 100.5 / 4 - 0.5 = 24.625, and Lanczos3 reaches three pixels either way, so
    // source pixel 0 is far outside.
    EXPECT_TRUE(std::isfinite(out.samples<float>()[3 * 100]));
}

TEST_P(ResampleOnEachTarget, ThreadCountDoesNotChangeThePixels) {
    const RasterImage src = ref::random_image(300, 200, PixelLayout::Rgba16, 7);
    // One target enlarges both axes by four; the other shrinks the width, 300 to 123, and enlarges
    // the height, 200 to 457.
    for (const auto& [w, h] : {std::pair{1200u, 800u}, std::pair{123u, 457u}}) {
        const RasterImage one = resample_parallel(src, w, h, ResampleKernel::lanczos3, 1).value();
        const RasterImage many = resample_parallel(src, w, h, ResampleKernel::lanczos3, 0).value();
        EXPECT_TRUE(ref::same_pixels(one, many)) << w << 'x' << h;
    }
}

// Copies row by row because the two pictures can have rows of different length. The window must
// lie inside the picture, as no bounds are checked here; x = 5 in Rgb8 starts 15 bytes into the
// row.
RasterImage cut(const RasterImage& image, PixelWindow w) {
    RasterImage out(w.width, w.height, image.layout());
    const std::size_t pixel = bytes_per_pixel(image.layout());
    for (std::uint32_t r = 0; r < w.height; ++r) {
        std::memcpy(out.row(r), image.row(w.y + r) + std::size_t{w.x} * pixel, out.row_bytes());
    }
    return out;
}

TEST(Resample, ARectangleResamplesAsThePictureCutOutOfIt) {
    struct Case {
        PixelWindow from;
        std::uint32_t out_w, out_h;
        PixelWindow window;
        unsigned threads;
    };
    // Whole and partial output windows, one thread and many, an unchanged size (a copy).
    const Case cases[] = {
        {{5, 7, 20, 11}, 80, 44, {0, 0, 80, 44}, 1},
        {{5, 7, 20, 11}, 80, 44, {3, 9, 70, 16}, 0},
        {{0, 0, 37, 29}, 148, 116, {0, 100, 148, 16}, 1},
        {{30, 2, 7, 27}, 13, 5, {1, 1, 11, 3}, 0},
        {{4, 4, 9, 9}, 9, 9, {2, 3, 5, 4}, 1},
    };
    const RasterImage src = ref::random_image(37, 29, PixelLayout::Rgb8, 11);
    for (const Case& c : cases) {
        // Cutting first gives the filter no pixels beyond the rectangle, so the direct call
        // matches only if it too stops at the rectangle's edges, even where src has neighbours.
        const RasterImage whole = resample(cut(src, c.from), c.out_w, c.out_h, ResampleKernel::lanczos3).value();
        RasterImage part(c.window.width, c.window.height, PixelLayout::Rgb8);
        ASSERT_TRUE(resample_into(src, c.from, c.out_w, c.out_h, c.window, part.data(), part.row_bytes(),
                                  ResampleKernel::lanczos3, c.threads));
        EXPECT_TRUE(ref::same_pixels(cut(whole, c.window), part))
            << c.from.x << ',' << c.from.y << ' ' << c.out_w << 'x' << c.out_h << " at " << c.window.x << ','
            << c.window.y;
    }
}

TEST(Resample, ZeroTargetGivesAnEmptyImage) {
    const RasterImage src = ref::random_image(4, 4, PixelLayout::Rgb8, 3);
    for (const auto& [w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}, std::pair{0u, 0u}}) {
        const RasterImage out = resample(src, w, h, ResampleKernel::lanczos3).value();
        // An empty result still reports the size asked for: a 0 by 4 target keeps height 4.
        EXPECT_EQ(out.width(), w);
        EXPECT_EQ(out.height(), h);
        EXPECT_TRUE(out.empty());
    }
}

TEST(AxisTaps, WindowOfAnOutputRangeMatchesTheWholeAxis) {
    const AxisTaps whole = axis_taps(40, 6315, ResampleKernel::triangle, 0, 6315);
    const AxisTaps part = axis_taps(40, 6315, ResampleKernel::triangle, 1657, 4657);
    ASSERT_EQ(part.size(), 3000u);
    for (std::uint32_t o = 0; o < part.size(); ++o) {
        const std::uint32_t j = o + 1657;
        // Output o of the part is output o + 1657 of the axis. Each table has its own weights
        // array, so the offsets may differ and only the weights they lead to are compared.
        ASSERT_EQ(part.first[o], whole.first[j]);
        ASSERT_EQ(part.count[o], whole.count[j]);
        for (std::uint32_t t = 0; t < part.count[o]; ++t) {
            ASSERT_EQ(part.weights[part.offset[o] + t], whole.weights[whole.offset[j] + t]);
        }
    }
}

TEST(AxisTaps, WholeFactorEnlargementRepeatsItsTapsInTheMiddle) {
    const AxisTaps taps = axis_taps(512, 2048, ResampleKernel::lanczos3, 0, 2048);
    // 2048 / 512 = 4, so outputs four apart use the same weights, moved by one source pixel. Near
    // the ends the taps would run past the picture, which is why the repeating stretch may leave
    // out fewer than 32 outputs on each side.
    EXPECT_EQ(taps.period, 4u);
    EXPECT_LT(taps.periodic_begin, 32u);
    EXPECT_GT(taps.periodic_end, 2048u - 32u);
}

TEST(Overlay, OnAnEmptyCanvasTransparentPixelsBecomeZero) {
    RasterImage tile(2, 1, PixelLayout::Rgba8);
    const std::uint8_t px[] = {200, 100, 50, 0, 10, 20, 30, 255};
    std::memcpy(tile.data(), px, 8);
    overlay_onto_transparent(tile);
    const std::uint8_t want[] = {0, 0, 0, 0, 10, 20, 30, 255};
    EXPECT_EQ(std::memcmp(tile.data(), want, 8), 0);
}

TEST(Overlay, OntoTransparentIsTheFormulaOntoAClearedCanvasForEveryColourAndAlpha) {
    // Every alpha in rows, every colour along them, in each channel at once.
    RasterImage tile(256, 256, PixelLayout::Rgba8);
    for (std::uint32_t a = 0; a < 256; ++a) {
        for (std::uint32_t v = 0; v < 256; ++v) {
            std::uint8_t* p = tile.row(a) + 4 * v;
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(255 - v);
            // The cast keeps the low eight bits, so v = 40 gives 280 - 256 = 24. As 7 is odd, this
            // channel too takes each value from 0 to 255 once per row.
            p[2] = static_cast<std::uint8_t>(v * 7);
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    RasterImage canvas(256, 256, PixelLayout::Rgba8);
    // The reference has to read the tile first, because the next call overwrites it in place.
    ref::overlay(canvas, tile, 0, 0);
    overlay_onto_transparent(tile);
    EXPECT_EQ(std::memcmp(canvas.data(), tile.data(), tile.size_bytes()), 0);
}

}  // namespace
}  // namespace velmora::image
