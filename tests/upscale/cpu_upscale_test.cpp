/*
 * Checks the processor upscaler twice over: on pictures in memory through upscale_on_cpu, and from
 * file to file through cpu_upscale. A slow reference that works one tile at a time supplies the
 * expected pixels for the first; the canvases of upscale_on_cpu then serve as the expectation for
 * the files the second writes. Further tests cover progress, cancelling, size limits and the stage
 * named in each error. Inputs are random pictures from fixed seeds, or hand-built headers that
 * claim a size without carrying pixels.
 */
#include "upscale/cpu_upscale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "image/convert.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "image/png/png_format.h"
#include "image/resample_reference.h"
#include "support/test_support.h"
#include "support/written_bytes.h"

namespace velmora::upscale {
namespace {

namespace ref = test::reference;
using image::PixelLayout;
using image::RasterImage;

// Tile by tile, as written: copy, resample on its own, convert, composite onto a zero canvas.
RasterImage reference_upscale(const RasterImage& src, std::uint8_t scale) {
    // Scale 0 gives a canvas without pixels, which the Rgb8 1 x 1 x0 case relies on. Wherever no
    // tile paints, the zeros remain.
    RasterImage canvas(src.width() * scale, src.height() * scale, PixelLayout::Rgba8);
    const std::size_t px = image::bytes_per_pixel(src.layout());
    // Counts tiles by their start, so a partial tile at the end is included: a height of 513 gives
    // ty 0 and 1, the second tile being one row high.
    for (std::uint32_t ty = 0; ty * 512 < src.height(); ++ty) {
        for (std::uint32_t tx = 0; tx * 512 < src.width(); ++tx) {
            // Tiles at the right and bottom edge are cut to what is left: a width of 1300 splits
            // into 512, 512 and 276.
            const std::uint32_t w = std::min(512u, src.width() - tx * 512);
            const std::uint32_t h = std::min(512u, src.height() - ty * 512);
            // The tile is a picture of its own, so the filter cannot reach into the neighbouring
            // tile. Resampling the whole picture at once would give other pixels near the tile
            // borders.
            RasterImage tile(w, h, src.layout());
            for (std::uint32_t y = 0; y < h; ++y) {
                // Offsets and lengths are in bytes, hence the factor px; the source row is counted
                // from the top of the picture, the tile row from the top of the tile.
                std::memcpy(tile.row(y), src.row(ty * 512 + y) + tx * 512 * px, w * px);
            }
            // Resampling happens in the source layout and the conversion to 8 bits comes after it.
            // The other order would round 16-bit and float samples too early and break the
            // bit-for-bit match.
            const RasterImage big = ref::resample(tile, w * scale, h * scale, image::ResampleKernel::lanczos3);
            // Tiles land at their source position times the scale: the second column at x4 starts
            // at 2048.
            ref::overlay(canvas, image::convert_to_rgba8(big), tx * 512 * scale, ty * 512 * scale);
        }
    }
    return canvas;
}

// Each case runs with and without alpha, so both canvas forms are held to the same reference.
TEST(UpscaleOnCpu, MatchesTheTileByTileFormulasBitForBit) {
    struct Case {
        PixelLayout layout;
        std::uint32_t w, h;
        std::uint8_t scale;
    };
    // Tile borders at 512 and 1024, a single tile, strips, single pixels, copies and no output.
    const Case cases[] = {
        {PixelLayout::Rgba8, 1, 1, 4},     {PixelLayout::L8, 1, 1, 2},        {PixelLayout::Rgb8, 1, 1, 0},
        {PixelLayout::Rgb8, 19, 19, 4},    {PixelLayout::La8, 19, 19, 2},     {PixelLayout::Rgba16, 19, 19, 4},
        {PixelLayout::L16, 511, 6, 2},     {PixelLayout::Rgba8, 512, 5, 4},   {PixelLayout::Rgb32F, 513, 7, 2},
        {PixelLayout::Rgba8, 1300, 9, 4},  {PixelLayout::Rgb8, 1300, 3, 1},   {PixelLayout::La16, 6, 513, 2},
        {PixelLayout::Rgb16, 9, 1030, 2},  {PixelLayout::Rgba32F, 20, 20, 3}, {PixelLayout::L8, 10000, 10, 2},
        {PixelLayout::Rgba8, 600, 520, 1}, {PixelLayout::Rgba16, 40, 30, 1},
    };
    // A new seed per case gives different pictures, and the fixed start makes a failing case
    // repeatable.
    std::uint32_t seed = 11;
    for (const Case& c : cases) {
        const RasterImage src = ref::random_image(c.w, c.h, c.layout, seed++);
        auto canvas = upscale_on_cpu(src, c.scale);
        ASSERT_TRUE(canvas.has_value()) << canvas.error();
        EXPECT_TRUE(ref::same_pixels(reference_upscale(src, c.scale), *canvas))
            << image::layout_name(c.layout) << ' ' << c.w << 'x' << c.h << " x" << int{c.scale};
        // Without alpha: the same canvas less its alpha byte.
        auto colour = upscale_on_cpu(src, c.scale, 0, CanvasAlpha::drop);
        ASSERT_TRUE(colour.has_value()) << colour.error();
        EXPECT_TRUE(ref::same_pixels(image::convert_to_rgb8(*canvas), *colour))
            << image::layout_name(c.layout) << ' ' << c.w << 'x' << c.h << " x" << int{c.scale} << " without alpha";
    }
}

// Scale 1 leaves the size alone, so only the compositing can change a pixel. The first one has
// colour 200, 100, 50 with alpha 0, and over a zero canvas it adds nothing: its colour is lost,
// not kept beneath the alpha.
TEST(UpscaleOnCpu, TransparentPixelsBecomeZeroAndOpaqueOnesStay) {
    RasterImage src(2, 1, PixelLayout::Rgba8);
    const std::uint8_t px[] = {200, 100, 50, 0, 10, 20, 30, 255};
    std::memcpy(src.data(), px, 8);
    auto canvas = upscale_on_cpu(src, 1);
    ASSERT_TRUE(canvas.has_value());
    const std::uint8_t want[] = {0, 0, 0, 0, 10, 20, 30, 255};
    EXPECT_EQ(std::memcmp(canvas->data(), want, 8), 0);
}

TEST(UpscaleOnCpu, ThreadCountDoesNotChangeThePixels) {
    // 1100 pixels span three tile columns (512, 512 and 76), so there is work to share out
    // although the picture is only 70 rows high.
    const RasterImage src = ref::random_image(1100, 70, PixelLayout::Rgba16, 5);
    auto one = upscale_on_cpu(src, 4, 1);
    auto many = upscale_on_cpu(src, 4, 0);
    ASSERT_TRUE(one.has_value() && many.has_value());
    EXPECT_TRUE(ref::same_pixels(*one, *many));
    // Calls at the same time share nothing but the helper threads.
    Result<RasterImage> a, b;
    // The second call runs on this thread meanwhile. Each writes its own result, and neither is
    // read before the join.
    std::thread other([&] { a = upscale_on_cpu(src, 4); });
    b = upscale_on_cpu(src, 4);
    other.join();
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_TRUE(ref::same_pixels(*one, *a));
    EXPECT_TRUE(ref::same_pixels(*one, *b));
}

// Runs once to the end to count the reports, then again with a cancel from inside the report
// callback.
TEST(UpscaleOnCpu, ReportsEveryBandAndStopsAtTheNextBandOnceCancelled) {
    RasterImage src(600, 300, PixelLayout::Rgb8);
    // Bands: 16 output rows of one tile (two tile columns, 300 x 2 rows).
    const std::uint64_t bands = 2 * ((300 * 2 + 15) / 16);
    // 0 stands for a run that is never cancelled.
    for (std::uint64_t cancel_after : {std::uint64_t{0}, std::uint64_t{5}}) {
        SCOPED_TRACE(cancel_after);
        std::uint64_t reports = 0, most_done = 0, total = 0;
        // The callback has to reach the control that is constructed from it, so it goes through a
        // pointer that is set right after construction and before any work starts.
        engine::JobControl* self = nullptr;
        engine::JobControl control(
            [&](const engine::ProgressReport& r) {
                ++reports;
                most_done = std::max(most_done, r.done);
                total = r.total;
                // Tests for at least, not for equality: with several threads the report of exactly
                // the fifth band may be dropped.
                if (cancel_after != 0 && r.done >= cancel_after) self->cancel();
            },
            std::chrono::milliseconds(0));
        self = &control;
        // On one thread every band's report goes out; on more, one that meets another is dropped.
        auto canvas = upscale_on_cpu(src, 2, cancel_after == 0 ? 1 : 4, CanvasAlpha::keep, &control);
        if (cancel_after == 0) {
            ASSERT_TRUE(canvas.has_value()) << canvas.error();
            // 77 reports for the 76 bands.
            EXPECT_EQ(reports, bands + 1);  // the stage's first report, then one per band
            EXPECT_EQ(most_done, bands);
        } else {
            ASSERT_FALSE(canvas.has_value());
            EXPECT_EQ(canvas.error(), "Abgebrochen");
            // Only bands already begun finish: a few per thread, and a report or two that met another.
            EXPECT_LE(most_done, cancel_after + 8);
        }
        // The total is the full count in a cancelled run too.
        EXPECT_EQ(total, bands);
    }
}

// The error text names the size the canvas would have had, so that size must be worked out without
// overflow.
TEST(UpscaleOnCpu, RefusesACanvasPastTheLimitBeforeAllocating) {
    struct Case {
        std::uint32_t w, h;
        std::uint8_t scale;
        const char* text;
    };
    // One source row fewer in the first case would need 16384 x 8192 x 4 = 536,870,912 bytes. In
    // the second, 16843010 x 255 = 4294967550 would wrap to 254 in 32 bits and look like a small
    // picture.
    const Case cases[] = {
        // 537,919,488 bytes.
        {1024, 513, 16, "Bild zu groß: 16384 × 8208 px"},
        // The width alone passes 32 bits.
        {16843010, 1, 255, "Bild zu groß: 4294967550 × 255 px"},
    };
    for (const Case& c : cases) {
        // The pixels can stay unset because the refusal comes before any of them is read.
        const RasterImage src(c.w, c.h, PixelLayout::L8, RasterImage::Init::uninitialized);
        auto canvas = upscale_on_cpu(src, c.scale);
        ASSERT_FALSE(canvas.has_value());
        EXPECT_EQ(canvas.error(), c.text);
    }
}

}  // namespace
}  // namespace velmora::upscale

namespace velmora::upscale {
namespace {

// Gives each test a 30 x 20 picture both in memory and as a file, so that a result written from
// the file can be checked against one computed from source_.
class CpuUpscaleFile : public ::testing::Test {
protected:
    // The assertion belongs here and not in a constructor: a fatal failure in SetUp keeps the test
    // body from running on a missing input.
    void SetUp() override {
        source_ = ref::random_image(30, 20, PixelLayout::Rgba8, 77);
        auto png = test::png_file_bytes(source_);
        ASSERT_TRUE(png.has_value()) << png.error();
        test::write_bytes(dir_ / "in.jpg", *png);  // content decides, not the name
    }
    test::ScratchDir dir_;
    RasterImage source_;
};

TEST_F(CpuUpscaleFile, WritesTheCanvasInTheFormatOfTheOutputExtension) {
    // The extension counts whatever its case.
    for (const char* name : {"out.png", "OUT.PNG"}) {
        ASSERT_TRUE(cpu_upscale(dir_ / "in.jpg", dir_ / name, 2).has_value()) << name;
        // Only the bytes are passed on, so the file name cannot help the decoder.
        auto written = image::decode_image_bytes(test::read_bytes(dir_ / name));
        ASSERT_TRUE(written.has_value()) << written.error();
        // Computed from the picture in memory, so a fault in reading the input file would show as
        // well.
        auto expected = upscale_on_cpu(source_, 2);
        ASSERT_TRUE(expected.has_value());
        EXPECT_TRUE(ref::same_pixels(*expected, image::convert_to_rgba8(std::move(*written)))) << name;
    }
}

TEST_F(CpuUpscaleFile, APngWrittenBandByBandIsTheCanvasInEveryRoleAndStopsOnACancel) {
    // Many bands of a few hundred rows: 700 x 500 at x4, with and without alpha.
    const RasterImage source = ref::random_image(700, 500, PixelLayout::Rgba8, 5);
    test::write_bytes(dir_ / "big.png", *test::png_file_bytes(source));
    for (const CanvasAlpha alpha : {CanvasAlpha::keep, CanvasAlpha::drop}) {
        auto expected = upscale_on_cpu(source, 4, 0, alpha);
        ASSERT_TRUE(expected.has_value());
        // The role may change how the file is written, but not the pixels read back. Each run
        // replaces the out.png of the one before.
        for (const auto role : {image::FileRole::user, image::FileRole::temporary, image::FileRole::intermediate}) {
            ASSERT_TRUE(cpu_upscale(dir_ / "big.png", dir_ / "out.png", 4, role, alpha).has_value());
            auto written = image::load_image_file(dir_ / "out.png");
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_TRUE(ref::same_pixels(*expected, *written));
        }
    }
    // A cancel after a few bands: threads waiting for room behind a band never put go on, the
    // job ends as cancelled and the file is not put in place.
    std::filesystem::remove(dir_ / "out.png");
    // Cancels at the very start, a little later, and once many bands are under way.
    for (const std::uint64_t cancel_after : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{20}}) {
        SCOPED_TRACE(cancel_after);
        engine::JobControl* self = nullptr;
        engine::JobControl control(
            [&](const engine::ProgressReport& r) {
                // Later reports may cancel again, which must do no harm.
                if (r.done >= cancel_after) self->cancel();
            },
            std::chrono::milliseconds(0));
        self = &control;
        const auto result =
            cpu_upscale(dir_ / "big.png", dir_ / "out.png", 4, image::FileRole::temporary, CanvasAlpha::keep, &control);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Abgebrochen");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.png"));
    }
}

// The prefix tells which stage failed: reading the file, decoding it or saving the result.
TEST_F(CpuUpscaleFile, FailuresCarryTheirStagePrefix) {
    test::write_bytes(dir_ / "noise.bin",
                      std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17});
    struct Case {
        std::string input, output;
        std::uint8_t scale;
        std::string prefix;
    };
    // Scale 0 gets through reading and upscaling and fails only on saving, since an empty canvas
    // cannot be encoded. For "out" and "out.xyz" it is the output name that settles no format.
    const Case cases[] = {
        {"missing.png", "out.png", 2, "Datei lesen fehlgeschlagen: "},
        {"noise.bin", "out.png", 2, "Bild laden fehlgeschlagen: The image format could not be determined"},
        {"in.jpg", "out", 2, "Speichern fehlgeschlagen: The image format could not be determined"},
        {"in.jpg", "out.xyz", 2,
         "Speichern fehlgeschlagen: The file extension `.xyz` was not recognized as an image format"},
        {"in.jpg", "empty.png", 0, "Speichern fehlgeschlagen: "},
    };
    for (const Case& c : cases) {
        const auto result = cpu_upscale(dir_ / c.input, dir_ / c.output, c.scale);
        ASSERT_FALSE(result.has_value()) << c.input << " -> " << c.output;
        EXPECT_EQ(result.error().substr(0, c.prefix.size()), c.prefix);
        // Matters for the scale 0 row, where the expected text is the bare prefix: some reason has
        // to follow it.
        EXPECT_GT(result.error().size(), std::string("Speichern fehlgeschlagen: ").size()) << result.error();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.xyz"));
}

// A PNG of signature, IHDR and IEND only: its header claims a size, no pixel data follow.
std::vector<std::uint8_t> png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
    namespace png = image::detail::png;
    // The chunks are appended after the signature in the order of the calls.
    std::vector<std::uint8_t> out(png::kSignature.begin(), png::kSignature.end());
    // Builds one chunk: four bytes of length, four of type, the data and a checksum. The length
    // counts the data alone, so IEND stores 0.
    auto chunk = [&](png::ChunkType type, std::vector<std::uint8_t> data) {
        std::vector<std::uint8_t> c(8 + data.size());
        png::store_be32(c.data(), static_cast<std::uint32_t>(data.size()));
        png::store_be32(c.data() + 4, type);
        std::copy(data.begin(), data.end(), c.begin() + 8);
        std::uint8_t crc[4];
        // The checksum covers type and data but not the length, hence the skip of four bytes. A
        // wrong one could get the file refused before its size is looked at.
        png::store_be32(crc, png::crc32(0, std::span(c).subspan(4)));
        c.insert(c.end(), crc, crc + 4);
        out.insert(out.end(), c.begin(), c.end());
    };
    // Width and height take eight bytes, depth and colour type one each. The last three stay zero:
    // standard compression, standard filtering and no interlacing.
    std::vector<std::uint8_t> ihdr(13);
    png::store_be32(ihdr.data(), w);
    png::store_be32(ihdr.data() + 4, h);
    ihdr[8] = depth;
    // Colour type 0 is grey, 2 is RGB and 6 is RGBA.
    ihdr[9] = colour;
    chunk(png::kIhdr, ihdr);
    chunk(png::kIend, {});
    return out;
}

// A JPEG of start, frame and scan headers only, with `components` components (1 grey, 3 colour).
std::vector<std::uint8_t> jpeg_header_only(std::uint16_t w, std::uint16_t h, std::uint8_t components) {
    std::vector<std::uint8_t> out = {0xFF, 0xD8};
    // JPEG stores its 16-bit numbers with the high byte first.
    const auto be16 = [&](unsigned v) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    };
    out.insert(out.end(), {0xFF, 0xC0});
    // The length counts its own two bytes, then depth (1), height (2), width (2) and component
    // count (1), plus three per component: 17 for colour, 11 for grey.
    be16(8u + 3u * components);
    out.push_back(8);
    // The frame header puts height before width.
    be16(h);
    be16(w);
    out.push_back(components);
    // Per component: its id, sampling 1 x 1 (0x11) and quantisation table 0.
    for (std::uint8_t id = 1; id <= components; ++id) out.insert(out.end(), {id, 0x11, 0});
    out.insert(out.end(), {0xFF, 0xDA});
    // Two bytes of length, one of count and three closing bytes, plus two per component: 12 for
    // colour, 8 for grey.
    be16(6u + 2u * components);
    out.push_back(components);
    for (std::uint8_t id = 1; id <= components; ++id) out.insert(out.end(), {id, 0});
    // The scan covers coefficients 0 to 63, and the end marker follows at once, with no coded data
    // between.
    out.insert(out.end(), {0, 63, 0, 0xFF, 0xD9});
    return out;
}

// Pixels past the allocation limit are refused as such, even when the canvas would be too
// large as well; both from the header, whose missing pixel data are never read.
TEST_F(CpuUpscaleFile, TheAllocationLimitComesBeforeTheCanvasSize) {
    // Three bytes for each of 10,000,000,000 pixels: a size that 32-bit arithmetic could not hold.
    test::write_bytes(dir_ / "huge.png", png_header_only(100000, 100000, 8, 2));
    // 15000 x 15000 RGB: 675,000,000 bytes of pixels; in grey 225,000,000, within the limit.
    test::write_bytes(dir_ / "rgb.png", png_header_only(15000, 15000, 8, 2));
    // The same dimensions as rgb.png, but a third of the bytes: it passes the first limit and
    // fails on the canvas of 30000 x 30000.
    test::write_bytes(dir_ / "grey.png", png_header_only(15000, 15000, 8, 0));
    // 9000 x 9000 RGBA at 16 bits: 648,000,000 bytes.
    test::write_bytes(dir_ / "deep.png", png_header_only(9000, 9000, 16, 6));
    // Only 525,312 bytes when decoded, so nothing but the x16 canvas is too large.
    test::write_bytes(dir_ / "wide.png", png_header_only(1024, 513, 8, 0));
    // The same two sizes as JPEG, so both formats must apply the limits in the same order.
    test::write_bytes(dir_ / "rgb.jpg", jpeg_header_only(15000, 15000, 3));
    test::write_bytes(dir_ / "grey.jpg", jpeg_header_only(15000, 15000, 1));
    struct Case {
        const char* input;
        std::uint8_t scale;
        std::string text;
    };
    const Case cases[] = {
        {"huge.png", 2, "Bild laden fehlgeschlagen: Memory limit exceeded"},
        {"huge.png", 4, "Bild laden fehlgeschlagen: Memory limit exceeded"},
        {"rgb.png", 2, "Bild laden fehlgeschlagen: Memory limit exceeded"},
        {"deep.png", 2, "Bild laden fehlgeschlagen: Memory limit exceeded"},
        {"grey.png", 2, "Bild zu groß: 30000 × 30000 px"},
        {"rgb.jpg", 2, "Bild laden fehlgeschlagen: Memory limit exceeded"},
        {"grey.jpg", 2, "Bild zu groß: 30000 × 30000 px"},
        {"wide.png", 16, "Bild zu groß: 16384 × 8208 px"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " x" + std::to_string(c.scale));
        const auto result = cpu_upscale(dir_ / c.input, dir_ / "out.png", c.scale);
        ASSERT_FALSE(result.has_value());
        // The whole text is compared. Had the decoder gone on to the pixels, it would have met
        // their absence and reported something else.
        EXPECT_EQ(result.error(), c.text);
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.png"));
}

}  // namespace
}  // namespace velmora::upscale

namespace velmora::upscale {
namespace {

// A JPEG is upscaled while it decodes: the bands of every tile row wait for their source rows,
// and a picture that stops decoding halfway fails as a whole decode would, leaving the file at
// the output path as it was.
TEST(CpuUpscaleDecoding, TallJpegAsThoughDecodedFirst) {
    test::ScratchDir dir;
    // Two tile columns and three tile rows, the last ones partial, so bands of the lower rows have
    // to wait while the upper part decodes.
    const RasterImage picture = ref::random_image(kCpuTileSize + 90, 2 * kCpuTileSize + 90, PixelLayout::Rgb8, 5);
    auto jpeg = test::jpeg_file_bytes(picture, 90);
    ASSERT_TRUE(jpeg.has_value());
    test::write_bytes(dir / "tall.jpg", *jpeg);
    // Two thirds of the bytes keep the headers and the upper rows, so upscaling can be under way
    // when the data run out.
    test::write_bytes(dir / "cut.jpg", std::vector<std::uint8_t>(jpeg->begin(), jpeg->begin() + jpeg->size() * 2 / 3));
    // JPEG loses detail, so the expectation starts from the decoded file and not from the picture
    // it was made of.
    auto decoded = image::decode_image_bytes(*jpeg);
    ASSERT_TRUE(decoded.has_value());
    auto expected = upscale_on_cpu(*decoded, 2, 0, CanvasAlpha::drop);
    ASSERT_TRUE(expected.has_value());
    // Decoder and upscaling threads interleave differently from run to run; repeating gives a
    // fault in their order more chances to show.
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(cpu_upscale(dir / "tall.jpg", dir / "out.png", 2, image::FileRole::intermediate, CanvasAlpha::drop)
                        .has_value());
        auto written = image::load_image_file(dir / "out.png");
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_TRUE(ref::same_pixels(*expected, *written)) << run;
    }
    // Supplies the reason that the upscaling run must report word for word after its prefix.
    const auto whole = image::decode_image_bytes(test::read_bytes(dir / "cut.jpg"));
    ASSERT_FALSE(whole.has_value());
    // Three bytes that are no picture stand in for an earlier file, so any write to it would be
    // noticed.
    test::write_bytes(dir / "old.png", std::vector<std::uint8_t>{1, 2, 3});
    const auto cut = cpu_upscale(dir / "cut.jpg", dir / "old.png", 2);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), "Bild laden fehlgeschlagen: " + whole.error());
    EXPECT_EQ(test::read_bytes(dir / "old.png"), (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace velmora::upscale
