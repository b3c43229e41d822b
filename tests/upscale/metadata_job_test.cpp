// Photos through whole jobs: the orientation applied on every path, metadata carried into the
// result or stripped, broken metadata never failing the picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image_read.h"
#include "image/image_write.h"
#include "image/metadata.h"
#include "support/metadata_fixtures.h"
#include "support/written_bytes.h"
#include "upscale/job_helpers.h"
#include "upscale/pipeline.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;
using image::PixelLayout;
using image::RasterImage;
using test::json;
using test::MetaBytes;

// Where the stored picture's first row and first column lie in the picture as shown, as the EXIF
// standard defines each orientation.
enum class Side { top, bottom, left, right };
struct OrientationCase {
    std::uint16_t value;
    Side row0, column0;
};
constexpr OrientationCase kOrientations[] = {
    {1, Side::top, Side::left},   {2, Side::top, Side::right},  {3, Side::bottom, Side::right},
    {4, Side::bottom, Side::left}, {5, Side::left, Side::top},   {6, Side::right, Side::top},
    {7, Side::right, Side::bottom}, {8, Side::left, Side::bottom},
};

// The stored picture as a viewer that honours the orientation shows it.
RasterImage as_shown(const RasterImage& stored, const OrientationCase& o) {
    const bool turned = o.row0 == Side::left || o.row0 == Side::right;
    const std::uint32_t w = turned ? stored.height() : stored.width();
    const std::uint32_t h = turned ? stored.width() : stored.height();
    RasterImage shown(w, h, stored.layout());
    const unsigned bpp = image::bytes_per_pixel(stored.layout());
    for (std::uint32_t sy = 0; sy < stored.height(); ++sy) {
        for (std::uint32_t sx = 0; sx < stored.width(); ++sx) {
            std::uint32_t x, y;
            if (!turned) {
                y = o.row0 == Side::top ? sy : h - 1 - sy;
                x = o.column0 == Side::left ? sx : w - 1 - sx;
            } else {
                x = o.row0 == Side::left ? sy : w - 1 - sy;
                y = o.column0 == Side::top ? sx : h - 1 - sx;
            }
            std::copy_n(stored.row(sy) + sx * bpp, bpp, shown.row(y) + x * bpp);
        }
    }
    return shown;
}

enum class Path { processor, engine_standin, real_engine };

class MetadataJobTest : public ::testing::Test {
protected:
    MetadataJobTest()
        : tmp_env_(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp")),
          path_env_("PATH", (scratch_ / "bin").string()) {
        for (const char* dir : {"tmp", "bin", "app", "in", "out"}) fs::create_directories(scratch_ / dir);
        context_.resource_dir = scratch_ / "app";
        context_.executable_dir = scratch_ / "app";
    }

    // Sets up the path; false when it cannot run here.
    bool use(Path path) {
        path_ = path;
        if (path == Path::engine_standin) {
            fs::create_directories(scratch_ / "app" / "models");
            for (const char* ext : {".param", ".bin"}) {
                test::write_text(scratch_ / "app" / "models" / (std::string("realesrgan-x4plus") + ext), "weights");
            }
            // An engine that enlarges by 1: the pipeline brings its picture to the request.
            test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                                  "copy_input=1\nhelp.exit=0\nhelp.copy_input=\n");
        } else if (path == Path::real_engine) {
            const auto dir = test::real_engine_dir();
            if (!dir) return false;
            test::install_real_engine(*dir, scratch_ / "app");
        }
        return true;
    }

    Result<json> run(const fs::path& in, const std::string& out_name, std::optional<std::uint32_t> target,
                     const std::string& format = "jpg") const {
        json req = {{"input_path", in.string()},
                    {"output_path", (scratch_ / "out" / out_name).string()},
                    {"model", path_ == Path::real_engine ? "realesr-animevideov3-x2" : "realesrgan-x4plus"},
                    {"scale", 2},
                    {"output_format", format},
                    {"force_cpu", path_ == Path::processor}};
        if (target) req["target_size"] = *target;
        return test::call(test::make_host(context_), "upscale_image", {{"request", req}});
    }

    fs::path write(const std::string& name, const MetaBytes& bytes) const {
        const fs::path path = scratch_ / "in" / name;
        test::write_bytes(path, bytes);
        return path;
    }

    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
    test::ScopedEnv path_env_;
    engine::AppContext context_;
    Path path_ = Path::processor;
};

MetaBytes jpeg_of(const RasterImage& rgb8) { return test::jpeg_file_bytes(rgb8, 90).value(); }

// The stored picture that as_shown turns into `shown`.
RasterImage stored_for(const RasterImage& shown, const OrientationCase& o) {
    const bool turned = o.row0 == Side::left || o.row0 == Side::right;
    RasterImage probe(turned ? shown.height() : shown.width(), turned ? shown.width() : shown.height(),
                      PixelLayout::Rgba8);
    // Each stored pixel numbered, turned, and read back where its number landed.
    for (std::uint32_t i = 0; i < probe.width() * probe.height(); ++i) std::memcpy(probe.data() + 4 * i, &i, 4);
    const RasterImage moved = as_shown(probe, o);
    RasterImage stored(probe.width(), probe.height(), shown.layout());
    const unsigned bpp = image::bytes_per_pixel(shown.layout());
    for (std::uint32_t i = 0; i < moved.width() * moved.height(); ++i) {
        std::uint32_t from;
        std::memcpy(&from, moved.data() + 4 * i, 4);
        std::copy_n(shown.data() + std::size_t{i} * bpp, bpp, stored.data() + std::size_t{from} * bpp);
    }
    return stored;
}

enum class Input { jpeg, png };
struct JobCase {
    Path path;
    Input input;
    std::optional<std::uint32_t> target;
};

std::string job_case_name(const ::testing::TestParamInfo<JobCase>& info) {
    const char* paths[] = {"Processor", "EngineStandIn", "RealEngine"};
    return std::string(paths[static_cast<int>(info.param.path)]) +
           (info.param.input == Input::jpeg ? "Jpeg" : "Png") + (info.param.target ? "Target3000" : "NoTarget");
}

class OrientationJobTest : public MetadataJobTest, public ::testing::WithParamInterface<JobCase> {
protected:
    // The job on `photo` gives what it gives on the picture as shown, stored upright without a tag.
    void expect_as_shown(const fs::path& photo, const fs::path& upright, const RasterImage& shown,
                         const std::string& name) {
        const auto target = GetParam().target;
        auto result = run(photo, "photo" + name, target);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ((*result)["success"], true) << result->dump();
        const fs::path ref_path = scratch_ / "out" / (upright.stem().string() + ".jpg");
        if (!fs::exists(ref_path)) {
            auto expected = run(upright, upright.stem().string(), target);
            ASSERT_TRUE(expected.has_value()) << expected.error();
        }
        const std::uint32_t side = 3000;
        EXPECT_EQ((*result)["width"], target ? side : shown.width() * 2);
        EXPECT_EQ((*result)["height"], target ? side : shown.height() * 2);
        const auto out = image::load_image_file(scratch_ / "out" / ("photo" + name + ".jpg"));
        const auto ref = image::load_image_file(ref_path);
        ASSERT_TRUE(out && ref);
        ASSERT_EQ(out->width(), ref->width());
        ASSERT_EQ(out->height(), ref->height());
        EXPECT_TRUE(std::ranges::equal(out->bytes(), ref->bytes()));
        const auto meta = image::read_image_metadata(test::read_bytes(scratch_ / "out" / ("photo" + name + ".jpg")));
        EXPECT_FALSE(meta.exif.empty());
        EXPECT_EQ(meta.orientation, 1);
    }
};

// A photo with each orientation comes out as the same job makes of the picture as shown; the
// result says orientation 1 and has the size of the picture as shown.
TEST_P(OrientationJobTest, ResultLooksAsTheInputIsShown) {
    const auto [path, input, target] = GetParam();
    if (!use(path)) GTEST_SKIP() << test::kNoRealEngine;
    for (const OrientationCase& o : kOrientations) {
        SCOPED_TRACE("orientation " + std::to_string(o.value));
        const std::string n = std::to_string(o.value);
        if (input == Input::jpeg) {
            // A phone's JPEG stored 16 x 8; the reference is its decoded picture turned by the table.
            // The engine decodes a JPEG stored upright itself, with a decoder of its own: that case
            // has no reference here.
            if (o.value == 1 && path != Path::processor) continue;
            const RasterImage stored = test::pattern(16, 8, PixelLayout::Rgb8);
            const MetaBytes jpeg = jpeg_of(stored);
            const fs::path photo = write("photo" + n + ".jpg",
                                         test::splice_jpeg(jpeg, test::app1_exif(test::camera_exif(o.value, 16, 8))));
            const RasterImage shown = as_shown(image::decode_image_bytes(jpeg).value(), o);
            const fs::path upright = scratch_ / "in" / ("upright" + n + ".png");
            test::write_png(upright, shown);
            expect_as_shown(photo, upright, shown, n);
        } else {
            // A PNG with an eXIf chunk, stored so that it shows one 8 x 16 portrait.
            const RasterImage shown = test::pattern(8, 16, PixelLayout::Rgb8);
            const fs::path upright = scratch_ / "in" / "upright.png";
            if (!fs::exists(upright)) test::write_png(upright, shown);
            const MetaBytes png = test::png_file_bytes(stored_for(shown, o)).value();
            const fs::path photo = write("photo" + n + ".png", test::splice_png(png, test::png_chunk("eXIf", test::camera_exif(o.value, 16, 8))));
            expect_as_shown(photo, upright, shown, n);
        }
    }
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, OrientationJobTest,
    ::testing::Values(JobCase{Path::processor, Input::jpeg, std::nullopt}, JobCase{Path::processor, Input::jpeg, 3000},
                      JobCase{Path::processor, Input::png, std::nullopt}, JobCase{Path::processor, Input::png, 3000},
                      JobCase{Path::engine_standin, Input::jpeg, std::nullopt},
                      JobCase{Path::engine_standin, Input::jpeg, 3000},
                      JobCase{Path::engine_standin, Input::png, std::nullopt},
                      JobCase{Path::engine_standin, Input::png, 3000},
                      JobCase{Path::real_engine, Input::png, std::nullopt},
                      JobCase{Path::real_engine, Input::png, 3000}),
    job_case_name);

// Profile, EXIF and XMP reach the result on every way a job writes it: the whole picture saved,
// the streamed fit, our PNG copied; with --strip (strip_metadata) none of them.
TEST_F(MetadataJobTest, MetadataReachesEveryResultUnlessStripped) {
    const MetaBytes profile = test::icc_profile(70'000);
    const std::string xmp = "<x:xmpmeta><rdf:Description tiff:Orientation=\"6\"/></x:xmpmeta>";
    const MetaBytes jpeg = test::splice_jpeg(
        jpeg_of(test::pattern(16, 8, PixelLayout::Rgb8)),
        [&] {
            MetaBytes s = test::app1_exif(test::camera_exif(6, 16, 8));
            const MetaBytes x = test::app1_xmp(xmp), icc = test::app2_icc(profile, 65519);
            s.insert(s.end(), x.begin(), x.end());
            s.insert(s.end(), icc.begin(), icc.end());
            return s;
        }());
    const fs::path photo = write("photo.jpg", jpeg);
    struct Case {
        std::string format;
        std::optional<std::uint32_t> target;
    };
    for (const Case& c : {Case{"jpg", std::nullopt}, Case{"jpg", 40}, Case{"png", std::nullopt}, Case{"png", 40}}) {
        SCOPED_TRACE(c.format + (c.target ? " fitted" : ""));
        auto result = run(photo, "photo", c.target, c.format);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ((*result)["success"], true) << result->dump();
        const auto meta = image::read_image_metadata(test::read_bytes(scratch_ / "out" / ("photo." + c.format)));
        EXPECT_EQ(meta.icc, profile);
        EXPECT_EQ(meta.orientation, 1);
        ASSERT_FALSE(meta.exif.empty());
        // Pixel dimensions of the result, and the thumbnail gone.
        const MetaBytes& exif = meta.exif;
        EXPECT_EQ(test::get_be16(exif, test::ExifLayout::kPixelXValue), (*result)["width"]);
        EXPECT_EQ(test::get_be16(exif, test::ExifLayout::kPixelYValue), (*result)["height"]);
        EXPECT_EQ(test::get_be32(exif, test::ExifLayout::kIfd0Next), 0u);
        EXPECT_EQ(std::ranges::count(exif, 0xAB), 0);
        EXPECT_NE(meta.xmp.find("tiff:Orientation=\"1\""), std::string::npos) << meta.xmp;
    }
    // What --strip sets: no metadata at all, the picture still upright.
    wire::UpscaleRequest request{photo, scratch_ / "out" / "stripped", {}};
    request.options.scale = 2;
    request.options.force_cpu = true;
    request.options.strip_metadata = true;
    auto stripped = run_upscale(context_, request);
    ASSERT_TRUE(stripped && stripped->success) << (stripped ? stripped->error.value_or("") : stripped.error());
    EXPECT_EQ(stripped->width, 16u);
    EXPECT_EQ(stripped->height, 32u);
    const auto meta = image::read_image_metadata(test::read_bytes(scratch_ / "out" / "stripped.jpg"));
    EXPECT_TRUE(meta.empty());
    EXPECT_EQ(meta.orientation, 1);
}

// Broken metadata is left out of the result; the picture is upscaled all the same.
TEST_F(MetadataJobTest, BrokenMetadataStillGivesAPicture) {
    const MetaBytes jpeg = jpeg_of(test::pattern(16, 8, PixelLayout::Rgb8));
    MetaBytes looped = test::camera_exif(6, 16, 8, false);
    test::put_be32(looped, test::ExifLayout::kIfd0Next, 8);           // IFD0 is its own next directory
    test::put_be32(looped, 22 + 8, 8);                                 // and its own EXIF directory
    MetaBytes truncated = test::camera_exif(6, 16, 8);
    truncated.resize(30);                                              // cut inside IFD0
    const MetaBytes profile = test::icc_profile(1000);
    struct Case {
        std::string name;
        MetaBytes segments;
        bool exif_kept;
        std::uint32_t width;  // of the result: 32 unless the orientation was read
    };
    const std::vector<Case> cases = {
        {"exif directory loop", test::app1_exif(looped), true, 16},
        {"exif cut short", test::app1_exif(truncated), false, 32},
        {"profile chunk missing", test::app2_icc(profile, 600, 3), false, 32},
        {"profile numbered past its count", test::app2_icc(profile, 300, 2), false, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = write("broken.jpg", test::splice_jpeg(jpeg, c.segments));
        auto result = run(in, "broken", std::nullopt);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_EQ((*result)["success"], true) << result->dump();
        EXPECT_EQ((*result)["width"], c.width);
        const auto meta = image::read_image_metadata(test::read_bytes(scratch_ / "out" / "broken.jpg"));
        EXPECT_TRUE(meta.icc.empty());
        EXPECT_EQ(!meta.exif.empty(), c.exif_kept);
    }
}

}  // namespace
}  // namespace velmora::upscale
