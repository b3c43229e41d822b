// The fit and the PNG copy that read our temporary band files from the file as they go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/convert.h"
#include "image/encode_test_util.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "image/png/png_stream.h"
#include "platform/scheduler.h"
#include "support/test_support.h"
#include "support/written_bytes.h"
#include "upscale/fit_to_target.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;
using image::PixelLayout;
using image::RasterImage;

fs::path write_band_file(const fs::path& path, const RasterImage& image,
                         image::FileRole role = image::FileRole::temporary) {
    const auto written = image::write_image_file(image, path, image::FileFormat::Png, role);
    EXPECT_TRUE(written.has_value()) << written.error();
    return path;
}

TEST(FitPngFile, GivesTheFitOfTheWholePictureForEveryModeAndLayout) {
    struct Case {
        std::uint32_t w, h, target;
        wire::FitMode mode;
        PixelLayout layout;
        bool few_threads = false;  // also on one and on two threads, from stored bands only
    };
    // Wide and tall pictures of many bands (a band is about 1 MiB of rows), shrunk and enlarged;
    // the centre crop reads a window that starts and ends mid-picture.
    const Case cases[] = {
        {1500, 1900, 700, wire::FitMode::fill_black, PixelLayout::Rgb8},
        {2100, 900, 800, wire::FitMode::fill_black, PixelLayout::Rgba8},
        {900, 2600, 500, wire::FitMode::crop_center, PixelLayout::Rgb8},
        {2600, 700, 600, wire::FitMode::crop_center, PixelLayout::Rgba8},
        {1200, 1700, 900, wire::FitMode::stretch, PixelLayout::Rgb8},
        {600, 2000, 3000, wire::FitMode::fill_black, PixelLayout::Rgb8},
        // On one or two threads, more bands than are held at once, so their slots are reused; then
        // bands of few rows shrunk so far that an output row reads across several of them and
        // past the last slot.
        {2000, 3000, 300, wire::FitMode::fill_black, PixelLayout::Rgb8, true},
        {4000, 1400, 40, wire::FitMode::crop_center, PixelLayout::Rgba8, true},
    };
    test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.target));
        const RasterImage picture = image::testing_util::photo_like(c.w, c.h, c.layout, c.w + c.h);
        auto expected = fit_to_target(image::convert_to_rgb8(picture.clone()), c.target, c.mode);
        ASSERT_TRUE(expected.has_value());
        const auto expected_jpeg = test::jpeg_file_bytes(*expected, 90);
        ASSERT_TRUE(expected_jpeg.has_value());
        const auto expected_png = test::png_file_bytes(*expected);  // lossless: the fit's very pixels
        ASSERT_TRUE(expected_png.has_value());
        // Compressed bands, and the stored ones of an intermediate file.
        for (const auto role : {image::FileRole::temporary, image::FileRole::intermediate}) {
            if (c.few_threads && role == image::FileRole::temporary) continue;  // the band order is what counts
            const fs::path file = write_band_file(dir / "band.png", picture, role);
            for (const unsigned threads : {0u, 1u, 2u}) {
                if (threads != 0 && !c.few_threads) continue;
                SCOPED_TRACE("threads " + std::to_string(threads));
                // Straight into the user's file, band by band.
                for (const auto format : {image::OutputFormat::jpg, image::OutputFormat::png}) {
                    const bool jpg = format == image::OutputFormat::jpg;
                    SCOPED_TRACE(jpg ? "jpg" : "png");
                    auto again = image::PngBandReader::open(file);
                    ASSERT_TRUE(again.has_value()) << again.error();
                    EXPECT_GT((*again)->band_count(), 1u);
                    std::mutex seen_mutex;
                    std::vector<std::uint64_t> seen;  // bands reported done, each once, of one total
                    std::uint64_t total = 0;
                    auto out = fit_png_file_to(
                        **again, c.target, c.mode, dir / "out", format, 90, nullptr,
                        [&](std::uint64_t done, std::uint64_t all) {
                            const std::lock_guard lock(seen_mutex);
                            seen.push_back(done);
                            total = all;
                        },
                        threads);
                    ASSERT_TRUE(out.has_value()) << out.error().text;
                    std::sort(seen.begin(), seen.end());
                    ASSERT_FALSE(seen.empty());
                    EXPECT_EQ(seen.size(), total);
                    EXPECT_EQ(seen.front(), 1u);
                    EXPECT_EQ(seen.back(), total);
                    EXPECT_EQ((*out)->width(), expected->width());
                    EXPECT_EQ((*out)->height(), expected->height());
                    ASSERT_TRUE((*out)->close().has_value());
                    EXPECT_TRUE(test::read_bytes(dir / "out") == (jpg ? *expected_jpeg : *expected_png));
                }
            }
        }
    }
}

// What the streamed fit does not take fails as a failure of the reading, the file left as it was
// for the usual path to take over.
TEST(FitPngFileTo, RefusesWhatItDoesNotTakeAndLeavesTheFile) {
    test::ScratchDir dir;
    const RasterImage picture = image::testing_util::photo_like(400, 3000, PixelLayout::Rgb8);
    ASSERT_TRUE(image::write_image_file(picture, dir / "user.png", image::FileFormat::Png).has_value());
    // A 16-bit picture is no band file of ours.
    write_band_file(dir / "wide.png", image::testing_util::photo_like(40, 30, PixelLayout::Rgb16));
    EXPECT_FALSE(image::PngBandReader::open(dir / "wide.png").has_value());
    write_band_file(dir / "band.png", picture);
    // One flipped byte in the image data, compressed or stored.
    for (const auto& [role, name] : {std::pair{image::FileRole::temporary, "bad.png"},
                                     std::pair{image::FileRole::intermediate, "bad_stored.png"}}) {
        std::vector<std::uint8_t> bytes = test::read_bytes(write_band_file(dir / "flipped.png", picture, role));
        bytes[bytes.size() / 2] ^= 0x40;
        test::write_bytes(dir / name, bytes);
    }
    struct Case {
        const char* file;
        std::uint32_t target;
        wire::FitMode mode;
        FitFailure kind;
    };
    const Case cases[] = {
        {"user.png", 300, wire::FitMode::fill_black, FitFailure::reading},     // no band index
        {"band.png", 3000, wire::FitMode::fill_black, FitFailure::kept_size},  // keeps the size
        {"band.png", 300, wire::FitMode::none, FitFailure::kept_size},
        {"bad.png", 300, wire::FitMode::fill_black, FitFailure::band_not_read},
        {"bad_stored.png", 300, wire::FitMode::fill_black, FitFailure::band_not_read},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " -> " + std::to_string(c.target));
        test::write_text(dir / "out.jpg", "old");
        auto reader = image::PngBandReader::open(dir / c.file);
        ASSERT_TRUE(reader.has_value());
        auto out = fit_png_file_to(**reader, c.target, c.mode, dir / "out.jpg", image::OutputFormat::jpg, 90);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().kind, c.kind);
        EXPECT_EQ(test::read_bytes(dir / "out.jpg"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    }
    EXPECT_EQ(test::files_in(dir.path()).size(), 7u);  // nothing left beside the files made here
}

// Fits that wait for each other's bands, run as the program runs them: inside bodies of another
// scheduler run (where they go on one thread) and beside a second job on all threads at once,
// into JPEG and PNG files, a ring of few slots among them. Each writes the bytes of a fit alone.
TEST(FitPngFileTo, StreamedFitsNestedInARunAndBesideAnotherJobWriteTheSameBytes) {
    test::ScratchDir dir;
    const RasterImage picture = image::testing_util::photo_like(1600, 2600, PixelLayout::Rgb8, 11);
    const fs::path file = write_band_file(dir / "band.png", picture);
    struct Case {
        image::OutputFormat format;
        unsigned threads;
    };
    const Case cases[] = {{image::OutputFormat::jpg, 0}, {image::OutputFormat::png, 0},
                          {image::OutputFormat::jpg, 2}, {image::OutputFormat::png, 1}};
    const auto fit = [&](const Case& c, const fs::path& out) -> std::string {
        auto reader = image::PngBandReader::open(file);
        if (!reader) return reader.error();
        auto fitted = fit_png_file_to(**reader, 500, wire::FitMode::fill_black, out, c.format, 90, nullptr, {},
                                      c.threads);
        if (!fitted) return fitted.error().text;
        if (auto closed = (*fitted)->close(); !closed) return closed.error();
        return {};
    };
    std::vector<std::vector<std::uint8_t>> alone;
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        ASSERT_EQ(fit(cases[k], dir / ("alone" + std::to_string(k))), "");
        alone.push_back(test::read_bytes(dir / ("alone" + std::to_string(k))));
    }
    constexpr std::size_t kRounds = 3;
    std::vector<std::string> beside_errors(kRounds);
    std::thread beside([&] {
        for (std::size_t r = 0; r < kRounds; ++r) beside_errors[r] = fit(cases[r % 2], dir / ("beside" + std::to_string(r)));
    });
    std::vector<std::string> nested_errors(2 * std::size(cases));
    const Status ran = platform::parallel_for(nested_errors.size(), [&](std::size_t i, unsigned) {
        nested_errors[i] = fit(cases[i % std::size(cases)], dir / ("nested" + std::to_string(i)));
    });
    beside.join();
    ASSERT_TRUE(ran.has_value()) << ran.error();
    for (std::size_t i = 0; i < nested_errors.size(); ++i) {
        ASSERT_EQ(nested_errors[i], "");
        EXPECT_TRUE(test::read_bytes(dir / ("nested" + std::to_string(i))) == alone[i % std::size(cases)]) << i;
    }
    for (std::size_t r = 0; r < kRounds; ++r) {
        ASSERT_EQ(beside_errors[r], "");
        EXPECT_TRUE(test::read_bytes(dir / ("beside" + std::to_string(r))) == alone[r % 2]) << r;
    }
}

TEST(CopyPngWithoutIndex, WritesTheUsersPngOfThePicture) {
    test::ScratchDir dir;
    for (const PixelLayout layout : {PixelLayout::Rgb8, PixelLayout::Rgba8}) {
        const RasterImage picture = image::testing_util::photo_like(700, 1300, layout);
        const fs::path file = write_band_file(dir / "band.png", picture);
        ASSERT_TRUE(image::copy_png_without_index(file, dir / "out.png").has_value());
        const auto expected = test::png_file_bytes(picture);
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(test::read_bytes(dir / "out.png"), *expected);
    }
}

TEST(CopyPngWithoutIndex, LeavesTheDestinationForAnyOtherFile) {
    test::ScratchDir dir;
    const RasterImage picture = image::testing_util::photo_like(300, 2000, PixelLayout::Rgb8);
    ASSERT_TRUE(image::write_image_file(picture, dir / "user.png", image::FileFormat::Png).has_value());
    const fs::path band = write_band_file(dir / "band.png", picture);
    std::vector<std::uint8_t> bytes = test::read_bytes(band);
    bytes[bytes.size() / 2] ^= 0x01;
    test::write_bytes(dir / "bad.png", bytes);
    test::write_text(dir / "out.png", "old");
    for (const char* name : {"user.png", "bad.png"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(image::copy_png_without_index(dir / name, dir / "out.png").has_value());
        EXPECT_EQ(test::read_bytes(dir / "out.png"), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
    }
}

}  // namespace
}  // namespace velmora::upscale
