// Fixed hashes of what the processor path writes: the upscaled canvas, its PNG file, the fitted
// squares and their JPEG files. Any change to the scheduling, the resampler or the encoders that
// moves a single output byte shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "image/convert.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "support/test_support.h"
#include "support/written_bytes.h"
#include "upscale/cpu_upscale.h"
#include "upscale/fit_to_target.h"
#include "upscale/job_helpers.h"

namespace velmora::upscale {
namespace {

using image::PixelLayout;
using image::RasterImage;

// The byte is mixed in before the multiplication, which is the order that makes this FNV-1a;
// swapping the two steps would change every stored hash. The arithmetic is unsigned, so it wraps
// modulo 2^64 by definition. An empty span returns the starting value.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

std::string hex(std::uint64_t v) {
    // Sixteen digits and the terminating zero make 17. The zero padding matters because the
    // results are compared as text: a hash with a leading zero, such as 09ef61338bfa63d2 further
    // down, would otherwise lose a digit and no longer match.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Smooth gradients with noise on top, from a fixed generator (the same bytes on every system).
RasterImage noisy_picture(std::uint32_t w, std::uint32_t h, PixelLayout layout, std::uint32_t seed) {
    RasterImage img(w, h, layout);
    const unsigned ch = img.channels();
    std::uint32_t s = seed;
    // The state wraps modulo 2^32 and each call hands out its top byte, 0 to 255. The picture
    // depends on how many calls are made and in which order, so an added, dropped or moved call
    // changes the samples after it and with them the stored hashes.
    auto next = [&] { return (s = s * 1664525u + 1013904223u) >> 24; };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (unsigned c = 0; c < ch; ++c) {
                // The remainder binds tighter than the exclusive or, so the gradient is first
                // brought to 0..255 and the noise then touches only its low five bits; v stays
                // within a byte. With x = 10, y = 4, c = 1 the gradient is 40 + 28 = 68, and noise
                // of 31 turns it into 91.
                const std::uint32_t v = (x * (3 + c) + y * (5 + 2 * c)) % 256 ^ (next() & 0x1f);
                const bool alpha = image::has_alpha(layout) && c + 1 == ch;
                // Alpha gets hard edges between fully transparent, opaque and in-between columns.
                // Multiples of 7 are tested first, so column 35 is transparent although 5 divides
                // it too. The noise was drawn above in either case, which keeps the generator in
                // step.
                const std::uint32_t a = alpha ? (x % 7 == 0 ? 0 : x % 5 == 0 ? 255 : v) : v;
                const std::size_t i = (std::size_t{y} * w + x) * ch + c;
                switch (image::bytes_per_sample(layout)) {
                    case 1: img.samples<std::uint8_t>()[i] = static_cast<std::uint8_t>(a); break;
                    case 2:
                        // Multiplying by 257 repeats the byte in both halves, 0x12 becoming
                        // 0x1212. The low byte then takes a second draw, so that 16-bit samples
                        // are not merely widened 8-bit ones.
                        img.samples<std::uint16_t>()[i] = static_cast<std::uint16_t>(a * 257 + (next() & 0xff));
                        break;
                    default:
                        // The extra noise reaches 255 * 1e-4 = 0.0255, so float samples can lie a
                        // little above 1.0 and the hashes also cover how such values are treated.
                        img.samples<float>()[i] = static_cast<float>(a) / 255.0f + static_cast<float>(next()) * 1e-4f;
                }
            }
        }
    }
    return img;
}

TEST(OutputHashes, ProcessorUpscaleCanvasAndFiles) {
    struct Case {
        PixelLayout layout;
        std::uint32_t w, h;
        std::uint8_t scale;
        const char* canvas;
    };
    const Case cases[] = {
        {PixelLayout::Rgb8, 1300, 70, 4, "2692ecc8295e94a3"}, {PixelLayout::Rgba8, 600, 520, 2, "44ba791db607d86a"},
        {PixelLayout::L8, 37, 530, 3, "4a9e2b45c4e4bcf2"},    {PixelLayout::La8, 90, 60, 4, "ee02f6ffc77b0cbf"},
        {PixelLayout::Rgb16, 515, 40, 2, "72cd859b2bcd70ef"}, {PixelLayout::Rgba16, 100, 100, 4, "3f84bb123ee92152"},
        {PixelLayout::L16, 64, 33, 2, "ca8d30ab882e62f0"},    {PixelLayout::La16, 20, 600, 2, "b4a85955d6dad3f3"},
        {PixelLayout::Rgb32F, 70, 80, 3, "830a09c8abb4a21e"}, {PixelLayout::Rgba32F, 530, 20, 2, "1733d13df8490fb3"},
        {PixelLayout::Rgba8, 700, 50, 1, "1531ee505e98d24d"},
    };
    std::uint32_t seed = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(image::layout_name(c.layout)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        // The seed advances with each case, from 3 for the first to 13 for the last. Inserting or
        // reordering cases therefore gives the later ones other pictures, and their hashes no
        // longer apply; new cases belong at the end.
        const auto canvas = upscale_on_cpu(noisy_picture(c.w, c.h, c.layout, seed++), c.scale);
        ASSERT_TRUE(canvas.has_value()) << canvas.error();
        EXPECT_EQ(hex(fnv1a(canvas->bytes())), c.canvas);
    }

    // The file as cpu_upscale writes it, from an input file.
    test::ScratchDir dir;
    // This part goes through files on both sides, so its hash depends on the PNG reader and writer
    // as well as on the upscaling.
    auto input = test::png_file_bytes(noisy_picture(777, 300, PixelLayout::Rgba8, 99));
    ASSERT_TRUE(input.has_value());
    test::write_bytes(dir / "in.png", *input);
    ASSERT_TRUE(cpu_upscale(dir / "in.png", dir / "out.png", 4).has_value());
    EXPECT_EQ(hex(fnv1a(test::read_bytes(dir / "out.png"))), "1f0174e4af152c4b");
}

TEST(OutputHashes, FittedSquaresAndTheirFiles) {
    struct Case {
        // Three hashes per case narrow down a failure: if the pixels still match and only one file
        // hash differs, the encoder of that format has changed, not the fitting.
        wire::FitMode mode;
        std::uint32_t target;
        const char* pixels;
        const char* jpeg;
        const char* png;
    };
    const Case cases[] = {
        {wire::FitMode::fill_black, 1000, "629423b24bc5b874", "f49f1a3bdf8b8483", "920dffcd03763d32"},
        {wire::FitMode::crop_center, 700, "c075953fe74a4ace", "995267e1710cf276", "5d78af71134299ac"},
        {wire::FitMode::stretch, 1333, "c6472a14a6a1a3b0", "1441e7c8e4ddb8b1", "f948aa6f0da3e34f"},
        {wire::FitMode::fill_black, 300, "9499252731681306", "f135c308894d2bd7", "de9a7484fa54e59c"},
    };
    test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.mode)) + " " + std::to_string(c.target));
        // The seed is the same for each case, so the cases differ only in mode and target side.
        const RasterImage fitted =
            fit_to_target(noisy_picture(1600, 900, PixelLayout::Rgb8, 42), c.target, c.mode).value();
        EXPECT_EQ(hex(fnv1a(fitted.bytes())), c.pixels);
        ASSERT_TRUE(image::save_output_image(fitted, dir / "out.jpg", image::OutputFormat::jpg, 95).has_value());
        EXPECT_EQ(hex(fnv1a(test::read_bytes(dir / "out.jpg"))), c.jpeg);
        ASSERT_TRUE(image::save_output_image(fitted, dir / "out.png", image::OutputFormat::png, 95).has_value());
        EXPECT_EQ(hex(fnv1a(test::read_bytes(dir / "out.png"))), c.png);
    }
}

// Whole jobs through the dispatch: the file each writes, for RGB and RGBA inputs, every fit mode,
// JPEG at several qualities and PNG, single jobs and a batch.
TEST(OutputHashes, WholeJobsAndABatch) {
    test::ScratchDir dir;
    // Points the temporary folder into the scratch folder, so what the jobs put there stays inside
    // the test. Being declared after dir, it is undone before the folder goes.
    test::ScopedEnv tmp(test::kTempDirVariable, test::utf8_text(dir.path()));
    const commands::Host host = test::make_host({});
    // The JPEG input is encoded here and not stored with the test. A change in the JPEG encoder
    // thus alters the input too, and can move the hashes of the rgb.jpg cases that write PNG.
    auto jpeg = test::jpeg_file_bytes(noisy_picture(333, 250, PixelLayout::Rgb8, 5), 92);
    ASSERT_TRUE(jpeg.has_value());
    test::write_bytes(dir / "rgb.jpg", *jpeg);
    auto png = test::png_file_bytes(noisy_picture(260, 301, PixelLayout::Rgba8, 6));
    ASSERT_TRUE(png.has_value());
    test::write_bytes(dir / "rgba.png", *png);

    struct Case {
        const char* input;
        test::json options;
        const char* written;  // file name in the output folder
        const char* hash;
    };
    const Case cases[] = {
        {"rgb.jpg",
         {{"target_size", 1000}, {"fit_mode", "fill_black"}, {"jpg_quality", 95}},
         "a.jpg",
         "880b46538700b558"},
        {"rgb.jpg",
         {{"target_size", 1000}, {"fit_mode", "fill_black"}, {"jpg_quality", 80}},
         "a.jpg",
         "2d1d2f835d887ac1"},
        {"rgb.jpg",
         {{"target_size", 777}, {"fit_mode", "crop_center"}, {"jpg_quality", 100}},
         "a.jpg",
         "e33246debf3fffec"},
        {"rgb.jpg", {{"target_size", 901}, {"fit_mode", "stretch"}}, "a.jpg", "9fd68cb57065e91d"},
        {"rgb.jpg",
         {{"target_size", 500}, {"fit_mode", "none"}, {"output_format", "png"}},
         "a.png",
         "22ef2f8abcfa2862"},
        {"rgb.jpg", {{"output_format", "png"}}, "a.png", "c2edfb26e266beed"},
        {"rgba.png", {{"output_format", "png"}}, "a.png", "2b58380b2d6894cc"},
        {"rgba.png", {{"jpg_quality", 80}}, "a.jpg", "432f1f93ccab31af"},
        {"rgba.png", {{"target_size", 1000}, {"fit_mode", "fill_black"}}, "a.jpg", "09ef61338bfa63d2"},
        {"rgba.png",
         {{"target_size", 640}, {"fit_mode", "crop_center"}, {"output_format", "png"}},
         "a.png",
         "22239c0011b8c7f7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.options.dump());
        // The output path has no extension; the job adds the one of its format, which is why the
        // cases name a.jpg or a.png. Cases without output_format expect a JPEG.
        test::json req = {{"input_path", (dir / c.input).string()},
                          {"output_path", (dir / "a").string()},
                          {"model", "realesrgan-x4plus"},
                          {"scale", 4},
                          {"force_cpu", true}};
        // Adds the case's options to the common request; a key present in both would take the
        // case's value.
        req.update(c.options);
        auto res = test::call(host, "upscale_image", {{"request", req}});
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(hex(fnv1a(test::read_bytes(dir / c.written))), c.hash);
    }

    // The batch names its own files: the input's stem, an underscore and the target side, so
    // rgba.png becomes rgba_1200.jpg. The separate folder keeps them apart from the single jobs'
    // results.
    test::json batch = {{"input_paths", {(dir / "rgba.png").string(), (dir / "rgb.jpg").string()}},
                        {"output_dir", (dir / "batch").string()},
                        {"model", "realesrgan-x4plus"},
                        {"scale", 4},
                        {"target_size", 1200},
                        {"fit_mode", "fill_black"},
                        {"jpg_quality", 95},
                        {"force_cpu", true}};
    auto res = test::call(host, "upscale_batch", {{"request", batch}});
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ(hex(fnv1a(test::read_bytes(dir / "batch" / "rgba_1200.jpg"))), "2c444f90b2e0a461");
    EXPECT_EQ(hex(fnv1a(test::read_bytes(dir / "batch" / "rgb_1200.jpg"))), "14a09ed757e658ba");
}

}  // namespace
}  // namespace velmora::upscale
